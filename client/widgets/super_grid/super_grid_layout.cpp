/*
 * Packs tiles by keeping a skyline of filled heights: each tile in the order is placed on it, then
 * raises it over the tile's span, so later places depend on earlier ones. The order change is a
 * pure function on a copy. The spring solves its motion once in the constructor, so position and
 * speed can be asked for at any time without stepping.
 */
#include "client/widgets/super_grid/super_grid_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zup::supergrid {

Point skylinePlace(const std::vector<Point>& skyline, double width, double gridWidth) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double tol = kSkylineTolerance;
  Point place{0, kInf};
  double best = kInf;
  for (const Point& candidate : skyline) {
    const double y = candidate.y;
    // Only a height clearly above the best so far may replace it, which keeps the leftmost place
    // among nearly equal heights.
    if (y > best || std::abs(y - best) < tol) continue;
    double runX = 0;
    double runWidth = 0;
    for (const Point& p : skyline) {
      if (runWidth >= width) break;
      if (runX + width - gridWidth >= tol) break;
      // A taller stretch blocks the tile, so the run restarts at its right end. With points
      // (155,186) and (300,90), a tile 145 wide at height 90 skips to x 155 and fits in the 145
      // left.
      if (p.y - y >= tol) {
        runX = p.x;
        runWidth = 0;
        continue;
      }
      runWidth = p.x - runX;
      if (runWidth > width || std::abs(runWidth - width) < tol) {
        place = {runX, y};
        best = y;
        break;
      }
    }
  }
  return place;
}

std::vector<Point> skylineLayout(const std::vector<Size>& sizes, const std::vector<int>& order, double gridWidth,
                                 double gridHeight, double mainAxisSpacing, double crossAxisSpacing) {
  std::vector<Point> skyline{{gridWidth, 0}};
  std::vector<Point> out;
  out.reserve(order.size());
  for (int index : order) {
    // An index out of range counts as an empty tile, so the result keeps one entry per position.
    const Size s = index >= 0 && index < static_cast<int>(sizes.size()) ? sizes[index] : Size{};
    const Point at = skylinePlace(skyline, s.width, gridWidth);
    out.push_back(at);
    if (!std::isfinite(at.y)) continue;
    // The clamp keeps the last point at the grid width: 155 + 145 + 10 gives 310, cut to 300.
    const double b = std::min(at.x + s.width + crossAxisSpacing, gridWidth);
    const double c = std::min(at.y + s.height + mainAxisSpacing, gridHeight);
    auto firstAtLeast = [&](double x) {
      return static_cast<std::size_t>(
          std::find_if(skyline.begin(), skyline.end(), [x](const Point& p) { return p.x >= x; }) - skyline.begin());
    };
    std::size_t j = firstAtLeast(at.x);
    std::size_t k = firstAtLeast(b);
    // A tile at x 0 may have no point at its left edge, so the first covered point becomes one of
    // no width. A 300x50 tile over (155,90), (300,90) leaves (0,90), (300,150).
    if (j != k && j < skyline.size() && skyline[j].x != at.x) skyline[j].x = at.x;
    if (k < skyline.size() && skyline[k].x == b) {
      skyline[k] = {b, c};
    } else {
      skyline.insert(skyline.begin() + static_cast<std::ptrdiff_t>(k), Point{b, c});
    }
    const std::size_t from = std::min(j + 1, k);
    // Points strictly inside the tile's span are now covered and must go.
    if (from < k) skyline.erase(skyline.begin() + static_cast<std::ptrdiff_t>(from), skyline.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return out;
}

std::vector<int> moveInOrder(const std::vector<int>& order, int dragged, int from, int to) {
  const int n = static_cast<int>(order.size());
  if (to < 0 || to >= n || from < 0 || from >= n || from == to) return order;
  std::vector<int> out = order;
  out[to] = dragged;
  for (int p = 0; p < n; ++p) {
    if (p == to) continue;
    if (to < from && to < p && p <= from) out[p] = order[p - 1];
    if (from < to && from <= p && p < to) out[p] = order[p + 1];
  }
  return out;
}

Spring::Spring(double mass, double stiffness, double damping) {
  // The constants make position and speed both 0 at time 0. The defaults give 100 - 400 = -300,
  // hence a decay of 5. That rate is stored positive here but negative in the other two cases, and
  // x and dx rely on those signs.
  const double disc = damping * damping - 4 * mass * stiffness;
  if (disc < 0) {
    underdamped_ = true;
    r_ = damping / (2 * mass);
    w_ = std::sqrt(-disc) / (2 * mass);
    c1_ = -1;
    c2_ = r_ * c1_ / w_;
  } else if (disc == 0) {
    underdamped_ = false;
    critical_ = true;
    r_ = -damping / (2 * mass);
    c1_ = -1;
    c2_ = -r_ * c1_;
  } else {
    underdamped_ = false;
    r_ = (-damping - std::sqrt(disc)) / (2 * mass);
    r2_ = (-damping + std::sqrt(disc)) / (2 * mass);
    c2_ = r_ / (r2_ - r_);
    c1_ = -1 - c2_;
  }
}

double Spring::x(double t) const {
  if (underdamped_) return 1 + std::exp(-r_ * t) * (c1_ * std::cos(w_ * t) + c2_ * std::sin(w_ * t));
  if (critical_) return 1 + (c1_ + c2_ * t) * std::exp(r_ * t);
  return 1 + c1_ * std::exp(r_ * t) + c2_ * std::exp(r2_ * t);
}

double Spring::dx(double t) const {
  if (underdamped_) {
    const double e = std::exp(-r_ * t);
    return e * ((-r_ * c1_ + w_ * c2_) * std::cos(w_ * t) + (-r_ * c2_ - w_ * c1_) * std::sin(w_ * t));
  }
  if (critical_) return std::exp(r_ * t) * (r_ * (c1_ + c2_ * t) + c2_);
  return c1_ * r_ * std::exp(r_ * t) + c2_ * r2_ * std::exp(r2_ * t);
}

// Speed is also 0 at the start, so the distance test keeps a fresh spring from counting as done.
bool Spring::isDone(double t) const { return std::abs(x(t) - 1) < 0.5 && std::abs(dx(t)) < 0.01; }

}  // namespace zup::supergrid
