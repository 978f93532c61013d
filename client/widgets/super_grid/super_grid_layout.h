// The editable grid's geometry without a window: where tiles land in a tentative order (a
// skyline packing in pixels of the measured tile sizes), how the order changes while a tile
// is dragged over another, the list after a drop, and the spring that flies a dropped tile
// into its slot.
#pragma once

#include <vector>

namespace zup::supergrid {

// Heights closer than this count as equal, and a gap narrower than a tile by less than this
// still takes it, so rounding in measured sizes never pushes a tile a row down.
inline constexpr double kSkylineTolerance = 2.0000000001;

struct Size {
  double width = 0;
  double height = 0;
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Where a tile of `width` goes on the skyline (points ordered by x, each meaning "filled up
// to height y until x"; the last x is the grid width): the highest place, leftmost at that
// height. (0, +inf) when none fits.
Point skylinePlace(const std::vector<Point>& skyline, double width, double gridWidth);

// The top-left corner of each position of the order: sizes are by item index, order maps a
// position to an item index. Each tile takes its size plus the spacing, clamped to the grid.
std::vector<Point> skylineLayout(const std::vector<Size>& sizes, const std::vector<int>& order, double gridWidth,
                                 double gridHeight, double mainAxisSpacing, double crossAxisSpacing);

// The order after the dragged item `dragged`, now at position `from`, moves to position `to`:
// the items between shift one place towards the gap it left.
std::vector<int> moveInOrder(const std::vector<int>& order, int dragged, int from, int to);

// The list after a drop: the item at `from` taken out and inserted at `to`.
template <class T>
std::vector<T> moveItem(std::vector<T> items, int from, int to) {
  if (from < 0 || from >= static_cast<int>(items.size()) || to < 0 || to >= static_cast<int>(items.size())) {
    return items;
  }
  T item = items[from];
  items.erase(items.begin() + from);
  items.insert(items.begin() + to, item);
  return items;
}

// A damped spring from 0 to 1 starting at rest (mass 1, stiffness 100, damping 10 by
// default: underdamped, so it overshoots a little and settles).
class Spring {
 public:
  Spring(double mass = 1, double stiffness = 100, double damping = 10);
  double x(double seconds) const;
  double dx(double seconds) const;
  // Within 0.5 of the end and slower than 0.01 per second.
  bool isDone(double seconds) const;
  bool underdamped() const { return underdamped_; }

 private:
  double r_ = 0;  // decay rate
  double w_ = 0;  // damped angular frequency (underdamped) or second root
  double c1_ = 0, c2_ = 0;
  bool underdamped_ = true;
  bool critical_ = false;
  double r2_ = 0;
};

}  // namespace zup::supergrid
