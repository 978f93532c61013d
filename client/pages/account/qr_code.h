// The referral QR code: the symbol from libqrencode (level L, the smallest version that
// holds the text, 8-bit data so the link's bytes are kept exactly), its drawing as black
// modules without gaps on white, and the saved picture's place and bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QRectF>

class QPainter;

namespace zup::accountpages {

struct QrMatrix {
  int size = 0;  // modules per side
  std::vector<std::uint8_t> dark;  // row-major, 1 for a dark module

  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x] != 0; }
};

// None when the text does not fit a symbol (or is empty).
std::optional<QrMatrix> encodeQr(const std::string& text);

// Paints the modules into `area` on a white box of that area; module edges are rounded to
// whole pixels of the painter so neighbouring modules meet without seams.
void paintQr(QPainter& painter, const QrMatrix& matrix, const QRectF& area, double margin);

// The symbol drawn `side` pixels square with `margin` pixels of white around it.
QImage renderQr(const QrMatrix& matrix, int side = 200, int margin = 10);

// The picture over an opaque white background of its own size.
QImage composeOnWhite(const QImage& image);

// Where a saved QR goes: USERPROFILE's Desktop folder when that variable is set and not
// empty, else the documents folder; the file "qr_code_<ms>.png" in it.
std::string qrSaveFolder(const std::optional<std::string>& userProfile, const std::string& documents);
std::string qrFileName(std::int64_t millisecondsSinceEpoch);
std::string qrFilePath(const std::string& folder, std::int64_t millisecondsSinceEpoch);

// The PNG bytes of the image; raises std::runtime_error when it cannot be encoded.
std::string encodePng(const QImage& image);
// Writes the bytes at the path, replacing a file of that name; the folder must exist (it is
// not created). Raises std::runtime_error naming the path.
void writeQrFile(const std::string& path, const std::string& bytes);

}  // namespace zup::accountpages
