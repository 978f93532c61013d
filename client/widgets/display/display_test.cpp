/*
 * Checks the helpers behind the display widgets with values small enough to work out by hand, and
 * with picture bytes encoded on the spot. The tests share no state and can run in any order. Two
 * depend on the file system: the asset check needs ZUP_SOURCE_DIR set to the source root, and the
 * cache check works in a temporary directory with a fake clock and only asks for sources the store
 * must refuse.
 */
#include <QDir>
#include <QFile>
#include <QImage>
#include <QBuffer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"
#include "client/widgets/display/display_texts.h"
#include "client/widgets/display/emoji_runs.h"
#include "client/widgets/display/image_cache.h"
#include "client/widgets/display/star_shape.h"
#include "client/widgets/display/svg_picture.h"

namespace zup::display {
namespace {

TEST(StarShape, RadiusFollowsTheParameters) {
  StarParams p;
  p.points = 5;
  p.innerRadiusRatio = 0.4;
  // Tips at every fifth of a turn from 12 o'clock, valleys half-way between.
  for (int i = 0; i < 5; ++i) {
    const double tip = 2 * std::numbers::pi * i / 5;
    EXPECT_NEAR(starRadiusAt(p, tip), 1.0, 1e-9) << i;
    EXPECT_NEAR(starRadiusAt(p, tip + std::numbers::pi / 5), 0.4, 1e-9) << i;
  }
  // Rounding lowers the tips and lifts the valleys but keeps them within the two radii.
  p.pointRounding = 0.5;
  p.valleyRounding = 0.5;
  EXPECT_NEAR(starRadiusAt(p, 0), 1.0, 1e-9);
  // The fields are given by position: five points, inner ratio 0.4 and zero for the rest, which
  // leaves the corners unrounded.
  const StarParams sharp{5, 0, 0, 0, 0.4, 0};
  // Close beside a tip the blunter outline lies farther out; near the valley it may not rise above
  // the sharp one, and the 1e-9 allows the two to be equal.
  EXPECT_GT(starRadiusAt(p, 0.05), starRadiusAt(sharp, 0.05));
  EXPECT_LT(starRadiusAt(p, std::numbers::pi / 5 - 0.05), starRadiusAt(sharp, std::numbers::pi / 5 - 0.05) + 1e-9);
  // Inner ratio 1 is a circle whatever the rest.
  const StarParams circle{7, 0.9, 0.1, 0.3, 1, 0};
  for (double a = 0; a < 6.28; a += 0.1) EXPECT_NEAR(starRadiusAt(circle, a), 1.0, 1e-12) << a;
}

TEST(StarShape, FractionalCountsChangeSmoothly) {
  // Just above a whole count the extra point is tiny; the outline is all but the whole one.
  const StarParams three{3, 0.5, 0.1, 0.5, 0.8, 0};
  const StarParams justOver{3.001, 0.5, 0.1, 0.5, 0.8, 0};
  double worst = 0;
  // Samples every half degree; the largest difference must stay under 1% of the tip radius.
  for (int i = 0; i < 720; ++i) {
    const double a = 2 * std::numbers::pi * i / 720;
    worst = std::max(worst, std::abs(starRadiusAt(three, a) - starRadiusAt(justOver, a)));
  }
  EXPECT_LT(worst, 0.01);
  // The path stays inside its box and is closed.
  const QPainterPath path = starPath(QRectF(0, 0, 32, 32), StarParams{4.5, 0.5, 0.1, 0.5, 0.8, 0});
  EXPECT_TRUE(QRectF(0, 0, 32, 32).adjusted(-0.01, -0.01, 0.01, 0.01).contains(path.boundingRect()));
  EXPECT_TRUE(path.contains(QPointF(16, 16)));
}

TEST(ThemeAwareSvg, RecoloursTheFourPlaceholders) {
  const PictureColors colors{QColor(0x01, 0x02, 0x03), QColor(0xAA, 0xBB, 0xCC), QColor(0x10, 0x20, 0x30),
                             QColor(0xFF, 0x00, 0x0F)};
  const QByteArray in = "<rect fill=\"#E8DEF8\"/><x s=\"#6750A4\" t=\"#6750A4\"/><y c=\"#FDF7FF\"/>"
                        "<z c=\"#C4C7C5\"/><w c=\"#e8def8\"/>";
  // The four placeholders take the four colours in order, at every occurrence. The match is on
  // upper case only, so #e8def8 in the last tag stays.
  EXPECT_EQ(recolorSvg(in, colors),
            QByteArray("<rect fill=\"#010203\"/><x s=\"#aabbcc\" t=\"#aabbcc\"/><y c=\"#102030\"/>"
                       "<z c=\"#ff000f\"/><w c=\"#e8def8\"/>"));
  EXPECT_EQ(colorToHex(QColor(0, 0, 5)), "000005");
}

// A colour outside the four would stay fixed when the theme changes. The comparison is
// case-sensitive, as recolorSvg is; only six-digit hex colours are looked for, so a named colour
// is not noticed here.
TEST(ThemeAwareSvg, AssetsUseOnlyThePlaceholderColours) {
  const QString root = qEnvironmentVariable("ZUP_SOURCE_DIR") + "/client/widgets/display/assets/images/empty/";
  for (const char* name : {"proxy", "data", "script", "rule"}) {
    QFile f(root + name + ".svg");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    const QString text = QString::fromUtf8(f.readAll());
    QRegularExpression colour("#[0-9A-Fa-f]{6}");
    for (auto it = colour.globalMatch(text); it.hasNext();) {
      const QString c = it.next().captured(0);
      EXPECT_TRUE(c == "#E8DEF8" || c == "#6750A4" || c == "#FDF7FF" || c == "#C4C7C5") << name << " " << c.toStdString();
    }
  }
}

TEST(EmojiText, Runs) {
  struct Case {
    QString text;
    std::vector<EmojiRun> want;
  };
  const Case cases[] = {
      {"plain text", {{"plain text", false}}},
      {QString::fromUtf8("🚀🔥"), {{QString::fromUtf8("🚀🔥"), true}}},
      {QString::fromUtf8("HK 🇭🇰 node"), {{"HK ", false}, {QString::fromUtf8("🇭🇰"), true}, {" node", false}}},
      // A ZWJ family and a skin tone are one cluster each, never split into parts.
      {QString::fromUtf8("a👨‍👩‍👧b👍🏽"),
       {{"a", false}, {QString::fromUtf8("👨‍👩‍👧"), true}, {"b", false}, {QString::fromUtf8("👍🏽"), true}}},
      {QString::fromUtf8("1️⃣ x"), {{QString::fromUtf8("1️⃣"), true}, {" x", false}}},
      {"", {}},
  };
  // Neighbouring clusters of one kind share a run, as with the two emoji in the second case, and
  // empty text gives no run at all.
  for (const Case& c : cases) EXPECT_EQ(emojiRuns(c.text), c.want) << c.text.toStdString();
  EXPECT_EQ(emojiStyledText(QString::fromUtf8("<b>🇯🇵"), "Twemoji"),
            QString::fromUtf8("&lt;b&gt;<font face=\"Twemoji\">🇯🇵</font>"));
}

TEST(SubscriptionInfoView, Text) {
  // 1024 + 512 = 1536 bytes is 1.5KB, and 1073741824 is 2^30, 1GB; an expiry of 0 selects the
  // given text.
  EXPECT_EQ(subscriptionText(1024, 512, 1073741824, 0, "Long term effective"),
            QString::fromUtf8("1.5KB / 1GB · Long term effective"));
  // Built from local noon, as the expiry is shown as a local date, so the result does not depend
  // on the machine's time zone. Usage above the total is shown as it is.
  const qint64 expire = QDateTime(QDate(2031, 5, 6), QTime(12, 0)).toSecsSinceEpoch();
  EXPECT_EQ(subscriptionText(3LL << 30, 0, 1LL << 30, expire, "-"), QString::fromUtf8("3GB / 1GB · 2031-05-06"));
}

TEST(CommonTargetIcon, Base64Sources) {
  QImage img(2, 2, QImage::Format_ARGB32);
  img.fill(Qt::red);
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  const QString valid = "data:image/png;base64," + QString::fromLatin1(png.toBase64());
  EXPECT_EQ(DisplayTexts::base64Data(valid), QString::fromLatin1(png.toBase64()));
  EXPECT_EQ(DisplayTexts::base64Data("data:image/png;base64,not*base64!"), "");
  EXPECT_EQ(DisplayTexts::base64Data("https://example.com/a.png"), "");
  EXPECT_FALSE(decodePicture(png, false).isNull());
  EXPECT_TRUE(decodePicture("not a picture", false).isNull());
  EXPECT_TRUE(DisplayTexts::isSvg("https://x/icon.svg"));
}

TEST(ImageCache, RefusesOtherSchemesAndBoundsPictures) {
  QTemporaryDir dir;
  testing::FakeClock clock;
  ImageCacheStore store({dir.path(), nullptr, &clock});
  for (const char* url : {"file:///etc/passwd", "qrc:/x.png", "data:image/png;base64,AAAA", "ftp://h/x.png"}) {
    EXPECT_EQ(testing::RunTask(store.downloadFile(url)), std::nullopt) << url;
    EXPECT_EQ(store.getFileFromCache(url), std::nullopt) << url;
  }
  // A zero count and an empty directory show that the refusal comes before any transfer or write.
  EXPECT_EQ(store.downloadCount(), 0);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 0);

  // A picture header that claims more pixels than the bound is never decoded.
  QImage big(kMaxImageSide + 1, 1, QImage::Format_Mono);
  // A new QImage has undefined pixels, so it is filled first. At one bit per pixel and one row the
  // picture is tiny; only its width, one over the limit, can get it refused.
  big.fill(0);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  big.save(&buf, "PNG");
  EXPECT_TRUE(decodePicture(bytes, false).isNull());
}

}  // namespace
}  // namespace zup::display
