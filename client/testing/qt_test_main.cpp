// Test entry of the client's libraries: GoogleTest under a QCoreApplication, so Qt timers,
// sockets and coroutines have their event loop.
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
