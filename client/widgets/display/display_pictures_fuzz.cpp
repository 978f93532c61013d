// What the display widgets take from outside: proxy and group names cut into emoji runs,
// icon bytes downloaded or given as Base64 data (raster or SVG), and icon sources checked
// for Base64. The first byte picks the reader; a crash or a read out of bounds is a fault.

#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "client/widgets/display/display_texts.h"
#include "client/widgets/display/emoji_runs.h"
#include "client/widgets/display/image_cache.h"

namespace {

void ReadDisplayInput(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  switch (data[0] % 4) {
    case 0: {
      const QString text = QString::fromUtf8(bytes);
      (void)zup::display::emojiRuns(text);
      (void)zup::display::emojiStyledText(text, QStringLiteral("Twemoji"));
      break;
    }
    case 1:
      (void)zup::display::decodePicture(bytes, false);
      break;
    case 2:
      (void)zup::display::decodePicture(bytes, true);
      break;
    default:
      (void)zup::display::DisplayTexts::base64Data(QString::fromUtf8(bytes));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Pictures decode through Qt's image plugins and the font engine (SVG text), which need
  // an application; the offscreen platform needs no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Kept to the process's end and never destroyed: its teardown after the last input drops
  // the font engines' cache (the font cache, glyph sets and their engine data) without
  // freeing it, which the leak check at exit reports against an empty input.
  static QGuiApplication* app = new QGuiApplication(*argc, *argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadDisplayInput(data, size);
  return 0;
}
