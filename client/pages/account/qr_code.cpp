/*
 * Makes the referral link's QR picture and stores it. encodeQr turns the text into a QrMatrix,
 * which paintQr draws with any painter; renderQr wraps that for an image of its own. For saving, a
 * picture goes through encodePng to bytes, and writeQrFile puts them at a path built by
 * qrSaveFolder and qrFilePath. The functions share no state.
 */
#include "client/pages/account/qr_code.h"

#include <cmath>
#include <stdexcept>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <qrencode.h>

#include "client/storage/atomic_file.h"

namespace zup::accountpages {

std::optional<QrMatrix> encodeQr(const std::string& text) {
  if (text.empty()) return std::nullopt;
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
  if (code == nullptr) return std::nullopt;
  QrMatrix m;
  m.size = code->width;
  m.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  // The library keeps the module's colour in the lowest bit and other marks in the higher ones, so
  // the rest is masked off.
  for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0 ? 1 : 0;
  QRcode_free(code);
  return m;
}

void paintQr(QPainter& painter, const QrMatrix& matrix, const QRectF& area, double margin) {
  painter.fillRect(area, Qt::white);
  if (matrix.size <= 0) return;
  const double inner = std::max(0.0, area.width() - 2 * margin);
  const double cell = inner / matrix.size;
  // With width 200, margin 10 and 25 modules a cell is 7.2 wide, so the edges fall at 10, 17, 24
  // and 32. A module's end is computed as its neighbour's start, so both round alike.
  auto edge = [&](double origin, int i) { return std::round(origin + margin + i * cell); };
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  for (int y = 0; y < matrix.size; ++y) {
    const double top = edge(area.y(), y), bottom = edge(area.y(), y + 1);
    for (int x = 0; x < matrix.size; ++x) {
      if (!matrix.at(x, y)) continue;
      // Runs of dark modules in a row are one rectangle, so no seam can open inside them.
      int end = x;
      while (end + 1 < matrix.size && matrix.at(end + 1, y)) ++end;
      const double left = edge(area.x(), x), right = edge(area.x(), end + 1);
      painter.fillRect(QRectF(left, top, right - left, bottom - top), Qt::black);
      // The loop's own step then moves past the run: dark modules 2 to 4 give one rectangle, and x
      // goes on at 5.
      x = end;
    }
  }
}

QImage renderQr(const QrMatrix& matrix, int side, int margin) {
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  paintQr(painter, matrix, QRectF(0, 0, side, side), margin);
  painter.end();
  return image;
}

QImage composeOnWhite(const QImage& image) {
  QImage out(image.size(), QImage::Format_RGB32);
  out.fill(Qt::white);
  QPainter painter(&out);
  painter.drawImage(0, 0, image);
  painter.end();
  return out;
}

std::string qrSaveFolder(const std::optional<std::string>& userProfile, const std::string& documents) {
  if (userProfile && !userProfile->empty()) {
    return *userProfile + QDir::separator().toLatin1() + "Desktop";
  }
  return documents;
}

std::string qrFileName(std::int64_t millisecondsSinceEpoch) {
  return "qr_code_" + std::to_string(millisecondsSinceEpoch) + ".png";
}

std::string qrFilePath(const std::string& folder, std::int64_t millisecondsSinceEpoch) {
  return folder + "/" + qrFileName(millisecondsSinceEpoch);
}

std::string encodePng(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // The null check comes first; a failed grab is thus reported as an error instead of giving empty
  // bytes.
  if (image.isNull() || !image.save(&buffer, "PNG")) throw std::runtime_error("the QR code could not be encoded as PNG");
  return bytes.toStdString();
}

void writeQrFile(const std::string& path, const std::string& bytes) {
  const QFileInfo info(QString::fromStdString(path));
  if (!info.absoluteDir().exists()) throw std::runtime_error("the folder of " + path + " does not exist");
  // A picture for sharing, so readable like any other document of the user's.
  storage::writeFileAtomically(path, bytes, {.mode = 0644, .beforeRename = {}});
}

}  // namespace zup::accountpages
