// Test entry of the editor's libraries: GoogleTest under a QGuiApplication (offscreen), since
// folding lays out the document and the import tests need Qt's event loop.
#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
