#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

#include "client/widgets/input/charts.h"

// Every allocation of the program goes through these while a test counts them.
namespace zup::input::chart_alloc {
std::atomic<bool> counting{false};
std::atomic<long> count{0};
void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace zup::input::chart_alloc

void* operator new(std::size_t n) { return zup::input::chart_alloc::allocate(n); }
void* operator new[](std::size_t n) { return zup::input::chart_alloc::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return zup::input::chart_alloc::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return zup::input::chart_alloc::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zup::input {
namespace {

std::vector<QPointF> chartPoints(std::initializer_list<std::pair<double, double>> list) {
  std::vector<QPointF> out;
  for (auto [x, y] : list) out.emplace_back(x, y);
  return out;
}

void expectPoints(const std::vector<QPointF>& got, const std::vector<QPointF>& want, const char* name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].x(), want[i].x(), 1e-9) << name << " #" << i;
    EXPECT_NEAR(got[i].y(), want[i].y(), 1e-9) << name << " #" << i;
  }
}

TEST(LineChartGeometry, Normalise) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<QPointF> in, want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one point is the origin", chartPoints({{5, 7}}), chartPoints({{0, 0}})},
      {"flat series on the bottom edge", chartPoints({{0, 3}, {1, 3}, {2, 3}}), chartPoints({{0, 0}, {0.5, 0}, {1, 0}})},
      {"scaled on both axes", chartPoints({{10, 0}, {20, 50}, {30, 100}}), chartPoints({{0, 0}, {0.5, 0.5}, {1, 1}})},
      {"not drawn in sorted order", chartPoints({{2, 1}, {0, 0}, {1, 2}}), chartPoints({{1, 0.5}, {0, 0}, {0.5, 1}})},
      {"a value that is not a number never bounds and becomes 0", chartPoints({{0, 0}, {1, nan}, {2, 4}}),
       chartPoints({{0, 0}, {0.5, 0}, {1, 1}})},
  };
  std::vector<QPointF> out;
  for (const auto& c : cases) {
    normalizeChartPoints(c.in, out);
    expectPoints(out, c.want, c.name);
  }
}

TEST(LineChartGeometry, InterpolateByIndex) {
  std::vector<QPointF> out;
  // 3 to 5 points: the first three glide, the new two stand at their places at once.
  interpolateChartPoints(chartPoints({{0, 0}, {0.5, 1}, {1, 0}}),
                         chartPoints({{0, 1}, {0.25, 0}, {0.5, 1}, {0.75, 0}, {1, 1}}), 0.5, out);
  expectPoints(out, chartPoints({{0, 0.5}, {0.375, 0.5}, {0.75, 0.5}, {0.75, 0}, {1, 1}}), "3 to 5");
  // 5 to 3: only three points from the first frame.
  interpolateChartPoints(chartPoints({{0, 0}, {0.25, 0}, {0.5, 0}, {0.75, 0}, {1, 0}}),
                         chartPoints({{0, 1}, {0.5, 1}, {1, 1}}), 0, out);
  expectPoints(out, chartPoints({{0, 0}, {0.25, 0}, {0.5, 0}}), "5 to 3");
}

TEST(LineChartGeometry, LineOnTheCanvas) {
  const QSizeF size(200, 100);
  std::vector<QPointF> line;
  // One point: a line of length zero at (0, 0.7 H); the fill is the triangle below it.
  lineChartPolyline(chartPoints({{0, 0}}), size, line);
  expectPoints(line, chartPoints({{0, 70}}), "one point");
  lineChartCloseFill(size, line);
  expectPoints(line, chartPoints({{0, 70}, {200, 104}, {0, 104}}), "one point's fill");
  // Two points: one straight line; the largest value touches the top.
  lineChartPolyline(chartPoints({{0, 1}, {1, 0}}), size, line);
  expectPoints(line, chartPoints({{0, 0}, {200, 70}}), "two points");
  // Inner points are control points of curves that end half-way to the next point; the
  // last piece is straight.
  lineChartPolyline(chartPoints({{0, 0}, {0.5, 1}, {1, 0}}), size, line);
  ASSERT_EQ(line.size(), size_t(kChartCurveSteps + 2));
  EXPECT_EQ(line[0], QPointF(0, 70));
  EXPECT_NEAR(line[kChartCurveSteps].x(), 150, 1e-9);
  EXPECT_NEAR(line[kChartCurveSteps].y(), 35, 1e-9);
  EXPECT_EQ(line.back(), QPointF(200, 70));
  // Half-way along the quad from (0, 70) over (100, 0) to (150, 35): the Bézier point.
  EXPECT_NEAR(line[kChartCurveSteps / 2].x(), 0.25 * 0 + 0.5 * 100 + 0.25 * 150, 1e-9);
  EXPECT_NEAR(line[kChartCurveSteps / 2].y(), 0.25 * 70 + 0.5 * 0 + 0.25 * 35, 1e-9);
  // Equal values everywhere: a flat line at 0.7 H.
  std::vector<QPointF> flat;
  normalizeChartPoints(chartPoints({{0, 4}, {1, 4}, {2, 4}, {3, 4}}), flat);
  lineChartPolyline(flat, size, line);
  for (const QPointF& p : line) EXPECT_NEAR(p.y(), 70, 1e-9);
  // The empty list draws nothing.
  lineChartPolyline({}, size, line);
  EXPECT_TRUE(line.empty());
}

TEST(LineChartItem, TransitionsFollowValues) {
  LineChartItem chart;
  chart.setSize(QSizeF(100, 100));
  chart.setDuration(300);
  chart.setPointValues(chartPoints({{0, 0}, {1, 1}}));
  // The first data set shows at once.
  EXPECT_FALSE(chart.running());
  QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  chart.paint(&painter);
  expectPoints(chart.framePoints(), chartPoints({{0, 0}, {1, 1}}), "first");

  // The same values again are not a new data set.
  chart.setPointValues(chartPoints({{0, 0}, {1, 1}}));
  EXPECT_FALSE(chart.running());
  // New values run linearly over the duration.
  chart.setPointValues(chartPoints({{0, 1}, {1, 0}}));
  EXPECT_TRUE(chart.running());
  EXPECT_EQ(chart.progress(), 0);
  chart.advance(0.15);
  EXPECT_NEAR(chart.progress(), 0.5, 1e-9);
  chart.paint(&painter);
  expectPoints(chart.framePoints(), chartPoints({{0, 0.5}, {1, 0.5}}), "half-way");
  // Another set during the transition starts from the previous target, not the picture.
  chart.setPointValues(chartPoints({{0, 0}, {0.5, 1}, {1, 0}}));
  EXPECT_EQ(chart.progress(), 0);
  chart.paint(&painter);
  expectPoints(chart.framePoints(), chartPoints({{0, 1}, {1, 0}, {1, 0}}), "jumps to the old target");
  chart.advance(1);
  EXPECT_FALSE(chart.running());
  EXPECT_EQ(chart.progress(), 1);
  // A zero duration shows new data at once.
  chart.setDuration(0);
  chart.setPointValues(chartPoints({{0, 5}, {1, 5}}));
  EXPECT_FALSE(chart.running());
  chart.paint(&painter);
  expectPoints(chart.framePoints(), chartPoints({{0, 0}, {1, 0}}), "flat at once");
}

TEST(DonutGeometry, LogScaleAndWeights) {
  struct Case {
    double v, want;
  };
  const Case cases[] = {{0.1, 0}, {1, 1}, {10, 2}, {1000, 4}, {0.05, 0}, {0, 0}, {-3, 0}};
  for (const auto& c : cases) EXPECT_NEAR(donutLogTransform(c.v), c.want, 1e-12) << c.v;
  EXPECT_TRUE(std::isnan(donutLogTransform(std::nan(""))));

  std::vector<DonutSegment> out;
  // Same lengths: mixed on the log scale, 1 added; 0 and 1000 give 1 and 1001.
  donutInterpolate({{0, Qt::red}, {1000, Qt::blue}}, {{0, Qt::green}, {1000, Qt::yellow}}, 1, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].value, 1, 1e-9);
  EXPECT_NEAR(out[1].value, 1001, 1e-9);
  EXPECT_EQ(out[0].color, QColor(Qt::green));
  // Half-way from 1 to 100 on the log scale is 10.
  donutInterpolate({{1, Qt::red}}, {{100, Qt::red}}, 0.5, out);
  EXPECT_NEAR(out[0].value, 11, 1e-9);
  // Every value below 0.1 weighs 1.
  donutInterpolate({{0.01, Qt::red}, {0.05, Qt::red}}, {{0.01, Qt::red}, {0.05, Qt::red}}, 1, out);
  EXPECT_NEAR(out[0].value, 1, 1e-12);
  EXPECT_NEAR(out[1].value, 1, 1e-12);
  // Other lengths: the new data as they are, without the added 1.
  donutInterpolate({{1, Qt::red}, {2, Qt::red}}, {{3, Qt::red}, {0, Qt::red}, {5, Qt::red}}, 0.3, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].value, 3);
  EXPECT_EQ(out[1].value, 0);
}

TEST(DonutGeometry, RingGapsAndSweeps) {
  const DonutRing ring = donutRing(QSizeF(100, 60), 10);
  EXPECT_EQ(ring.centre, QPointF(50, 30));
  EXPECT_DOUBLE_EQ(ring.diameter, 50);
  EXPECT_DOUBLE_EQ(ring.gap, 2 * 1.2 * std::asin(10.0 / 50));

  const double pi = std::numbers::pi;
  std::vector<DonutArc> arcs;
  // One segment: one arc of 2 pi - g from half a gap after the top.
  donutArcs({{5, Qt::red}}, ring.gap, arcs);
  ASSERT_EQ(arcs.size(), 1u);
  EXPECT_NEAR(arcs[0].start, ring.gap / 2 - pi / 2, 1e-12);
  EXPECT_NEAR(arcs[0].sweep, 2 * pi - ring.gap, 1e-12);
  // Equal segments share the circle less a gap each; a zero one is skipped with its gap.
  donutArcs({{1, Qt::red}, {0, Qt::blue}, {1, Qt::green}}, 0.1, arcs);
  ASSERT_EQ(arcs.size(), 2u);
  EXPECT_NEAR(arcs[0].sweep, (2 * pi - 0.3) / 2, 1e-12);
  EXPECT_NEAR(arcs[1].start, arcs[0].start + arcs[0].sweep + 0.1, 1e-12);
  EXPECT_EQ(arcs[1].segment, 2);
  // Nothing to draw: no data, or no positive sum.
  donutArcs({}, 0.1, arcs);
  EXPECT_TRUE(arcs.empty());
  donutArcs({{0, Qt::red}, {-1, Qt::red}}, 0.1, arcs);
  EXPECT_TRUE(arcs.empty());
}

TEST(DonutChartItem, TransitionStartsFromThePreviousTarget) {
  DonutChartItem chart;
  chart.setSize(QSizeF(100, 100));
  chart.setDuration(300);
  chart.setSegments({{1, Qt::red}, {1, Qt::blue}});
  QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  chart.paint(&painter);
  // At rest the first data show with the added weight.
  ASSERT_EQ(chart.frameSegments().size(), 2u);
  EXPECT_NEAR(chart.frameSegments()[0].value, 2, 1e-9);
  chart.setSegments({{1, Qt::red}, {100, Qt::blue}});
  chart.advance(0.15);
  chart.setSegments({{1000, Qt::red}, {1, Qt::blue}});
  chart.paint(&painter);
  // The new run starts at the previous target (1, 100), not at the half-way picture.
  EXPECT_NEAR(chart.frameSegments()[1].value, 101, 1e-9);
  // Two to three segments: drawn at once, as they are.
  chart.setSegments({{1, Qt::red}, {2, Qt::blue}, {3, Qt::green}});
  chart.paint(&painter);
  EXPECT_EQ(chart.frameSegments()[2].value, 3);
  EXPECT_EQ(chart.frameArcs().size(), 3u);
}

TEST(DonutChartItem, PaintsEachSegmentInItsColour) {
  DonutChartItem chart;
  chart.setSize(QSizeF(100, 100));
  QVariantMap a{{QStringLiteral("value"), 1}, {QStringLiteral("color"), QColor(Qt::red)}};
  QVariantMap b{{QStringLiteral("value"), 1}, {QStringLiteral("color"), QStringLiteral("blue")}};
  chart.setSegmentList({a, b});
  QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  chart.paint(&painter);
  painter.end();
  // Equal weights: the first half of the ring (clockwise from the top) is red, the second blue.
  EXPECT_EQ(image.pixelColor(95, 50), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(5, 50), QColor(Qt::blue));
  EXPECT_EQ(image.pixelColor(50, 50).alpha(), 0);
}

// The charts draw 100 frames of a transition and 100 at rest after warming up, without a
// single allocation of their own or of the painter's.
TEST(ChartFrames, AllocateNothingPerFrame) {
  QImage image(240, 160, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);

  LineChartItem line;
  line.setSize(QSizeF(240, 160));
  line.setColor(QColor(0x67, 0x50, 0xA4));
  line.setDuration(1000);
  std::vector<QPointF> a, b;
  for (int i = 0; i < 30; ++i) {
    a.emplace_back(i, std::sin(i * 0.4) * 50 + 60);
    b.emplace_back(i, std::cos(i * 0.3) * 40 + 20);
  }
  line.setPointValues(a);

  DonutChartItem donut;
  donut.setSize(QSizeF(160, 160));
  donut.setDuration(1000);
  donut.setSegments({{512, Qt::red}, {40960, Qt::blue}});

  auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      line.advance(0.01);
      line.paint(&painter);
      donut.advance(0.01);
      donut.paint(&painter);
    }
  };
  // Warm-up: a whole transition of each, so buffers, paths and caches have grown.
  line.setPointValues(b);
  donut.setSegments({{4096, Qt::red}, {1024, Qt::blue}});
  frames(120);
  line.setPointValues(a);
  donut.setSegments({{512, Qt::red}, {40960, Qt::blue}});
  frames(5);
  ASSERT_TRUE(line.running());
  ASSERT_TRUE(donut.running());

  chart_alloc::count = 0;
  chart_alloc::counting = true;
  frames(90);
  chart_alloc::counting = false;
  EXPECT_EQ(chart_alloc::count.load(), 0) << "during a transition";
  EXPECT_TRUE(line.running());

  frames(20);
  ASSERT_FALSE(line.running());
  chart_alloc::count = 0;
  chart_alloc::counting = true;
  for (int i = 0; i < 100; ++i) {
    line.paint(&painter);
    donut.paint(&painter);
  }
  chart_alloc::counting = false;
  EXPECT_EQ(chart_alloc::count.load(), 0) << "at rest";
  EXPECT_EQ(line.gradientBuilds(), 1);
}

}  // namespace
}  // namespace zup::input
