/*
 * Packs tiles into equal columns and keeps a QQuickItem's children at the resulting places.
 * placeGrid takes the children in order, asks gridOrigin for a place over the running column
 * heights and then raises the columns the tile covers. Grid gathers the counts from the attached
 * GridItem objects; changed properties, children or width lead to requestLayout, which leaves the
 * work to updatePolish. pending_ lets a polish with nothing to do return at once, and placing_
 * drops the requests that the placement itself sets off.
 */
#include "client/widgets/display/grid_layout.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <algorithm>
#include <cmath>
#include <limits>

namespace zup::display {

// Tries each column's height as a top edge and looks for `span` adjacent columns that are no
// higher, within the tolerance. With finite heights and a span from 1 to the column count a place
// is found, since the highest column's height fits everywhere; a larger span would leave the
// offset infinite.
GridOrigin gridOrigin(const std::vector<double>& heights, int span) {
  GridOrigin best{0, std::numeric_limits<double>::infinity()};
  const int count = static_cast<int>(heights.size());
  for (int i = 0; i < count; ++i) {
    const double v = heights[static_cast<std::size_t>(i)];
    if (v > best.offset) continue;
    // A later candidate must be lower by at least the tolerance: 8.5 does not replace 10, while
    // 7.9 does. The first one passes because its distance from infinity is infinite.
    if (std::abs(best.offset - v) < kGridTolerance) continue;
    int start = 0;
    int run = 0;
    for (int j = 0; j < count; ++j) {
      // Too few columns remain from `start` on, so this height cannot fit the span.
      if (count - start < span) break;
      const double h = heights[static_cast<std::size_t>(j)];
      if (h < v || std::abs(h - v) < kGridTolerance) {
        if (++run == span) {
          best = {start, v};
          break;
        }
      } else {
        start = j + 1;
        run = 0;
      }
    }
  }
  return best;
}

GridResult placeGrid(int crossAxisCount, double mainAxisSpacing, double crossAxisSpacing, double width,
                     const std::vector<GridChildSpec>& children,
                     const std::function<double(std::size_t, double)>& naturalHeight) {
  GridResult out;
  const int columns = std::max(1, crossAxisCount);
  // The extra spacing gives the last column a gap as well, which makes all steps equal: width 190
  // with spacing 10 in 2 columns gives a pitch of 100 and single tiles 90 wide.
  const double pitch = (width + crossAxisSpacing) / columns;
  std::vector<double> heights(static_cast<std::size_t>(columns), 0.0);
  out.children.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    const GridChildSpec& c = children[i];
    // gridOrigin relies on this cut to find a run.
    const int span = std::clamp(c.crossAxisCellCount.value_or(1), 1, columns);
    GridPlacement p;
    p.width = span * pitch - crossAxisSpacing;
    p.height = c.mainAxisCellCount ? *c.mainAxisCellCount * pitch - mainAxisSpacing : naturalHeight(i, p.width);
    const GridOrigin origin = gridOrigin(heights, span);
    p.offset = QPointF(origin.column * pitch, origin.offset);
    for (int k = origin.column; k < origin.column + span; ++k) {
      // All covered columns rise to the tile's lower edge, so space left under a wide tile is not
      // filled by later ones.
      heights[static_cast<std::size_t>(k)] = origin.offset + p.height + mainAxisSpacing;
    }
    out.children.push_back(p);
  }
  out.wantedHeight = *std::max_element(heights.begin(), heights.end()) - mainAxisSpacing;
  return out;
}

void GridItem::setCrossAxisCellCount(int n) {
  if (n == cross_) return;
  cross_ = n;
  emit countsChanged();
}

void GridItem::setMainAxisCellCount(int n) {
  if (n == main_) return;
  main_ = n;
  emit countsChanged();
}

GridChildSpec GridItem::spec() const {
  GridChildSpec s;
  if (cross_ > 0) s.crossAxisCellCount = cross_;
  if (main_ > 0) s.mainAxisCellCount = main_;
  return s;
}

// Gives nullptr when the builder is not callable, there is no engine or the result is no object.
// The counts are copied once; later changes to this child's counts do not reach the made item.
QObject* GridItem::wrap(QJSValue builder) {
  if (!builder.isCallable()) return nullptr;
  QJSEngine* engine = qjsEngine(parent());
  if (!engine) return nullptr;
  QJSValue made = builder.call({engine->toScriptValue(parent())});
  QObject* item = made.toQObject();
  if (!item) return nullptr;
  auto* counts = qobject_cast<GridItem*>(qmlAttachedPropertiesObject<GridItem>(item, true));
  counts->setCrossAxisCellCount(cross_);
  counts->setMainAxisCellCount(main_);
  return item;
}

Grid::Grid(QQuickItem* parent) : QQuickItem(parent) {}

Grid::~Grid() {
  // The base destructor lets the children go, which would call back into this part.
  for (QQuickItem* child : childItems()) unwatch(child);
}

void Grid::setCrossAxisCount(int n) {
  if (n == crossAxisCount_) return;
  crossAxisCount_ = n;
  emit crossAxisCountChanged();
  requestLayout();
}

void Grid::setMainAxisSpacing(qreal v) {
  if (v == mainAxisSpacing_) return;
  mainAxisSpacing_ = v;
  emit mainAxisSpacingChanged();
  requestLayout();
}

void Grid::setCrossAxisSpacing(qreal v) {
  if (v == crossAxisSpacing_) return;
  crossAxisSpacing_ = v;
  emit crossAxisSpacingChanged();
  requestLayout();
}

void Grid::requestLayout() {
  if (placing_) return;
  pending_ = true;
  polish();
}

// The polish already scheduled then finds pending_ false and does nothing.
void Grid::forceLayout() {
  if (pending_) updatePolish();
}

void Grid::componentComplete() {
  QQuickItem::componentComplete();
  requestLayout();
}

// Creates the attached counts when the child has none, so a count set later still reaches the
// grid.
void Grid::watch(QQuickItem* child) {
  auto* counts = qobject_cast<GridItem*>(qmlAttachedPropertiesObject<GridItem>(child, true));
  connect(counts, &GridItem::countsChanged, this, &Grid::requestLayout, Qt::UniqueConnection);
  connect(child, &QQuickItem::implicitHeightChanged, this, &Grid::requestLayout, Qt::UniqueConnection);
}

void Grid::unwatch(QQuickItem* child) {
  disconnect(child, nullptr, this, nullptr);
  if (auto* counts = qobject_cast<GridItem*>(qmlAttachedPropertiesObject<GridItem>(child, false))) {
    disconnect(counts, nullptr, this, nullptr);
  }
}

void Grid::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemChildAddedChange) {
    watch(data.item);
    requestLayout();
  } else if (change == ItemChildRemovedChange) {
    unwatch(data.item);
    requestLayout();
  }
  QQuickItem::itemChange(change, data);
}

void Grid::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.width() != oldGeometry.width()) requestLayout();
  // Height alone moves no tile, so only the overflow state is checked again. A pending layout will
  // set it anyway.
  if (newGeometry.height() != oldGeometry.height() && !pending_) {
    const bool over = std::abs(lastWanted_ - newGeometry.height()) > 1e-9;
    if (over != overflowed_) {
      overflowed_ = over;
      setClip(over);
      emit layoutDone();
    }
  }
}

void Grid::updatePolish() {
  if (!pending_) return;
  pending_ = false;
  placing_ = true;
  std::vector<QQuickItem*> items;
  std::vector<GridChildSpec> specs;
  for (QQuickItem* child : childItems()) {
    // A Repeater is a child of the item it fills but no tile.
    if (child->inherits("QQuickRepeater")) continue;
    auto* counts = qobject_cast<GridItem*>(qmlAttachedPropertiesObject<GridItem>(child, true));
    items.push_back(child);
    specs.push_back(counts->spec());
  }
  const GridResult result =
      placeGrid(crossAxisCount_, mainAxisSpacing_, crossAxisSpacing_, width(), specs, [&](std::size_t i, double w) {
        // The width goes first because an implicit height may depend on it, as with wrapped text.
        items[i]->setWidth(w);
        return items[i]->implicitHeight();
      });
  for (std::size_t i = 0; i < items.size(); ++i) {
    const GridPlacement& p = result.children[i];
    items[i]->setPosition(p.offset);
    items[i]->setSize(QSizeF(p.width, p.height));
  }
  // Set before the implicit height, because that call can resize the grid and bring geometryChange
  // back here to compare with this value.
  lastWanted_ = result.wantedHeight;
  setImplicitHeight(std::max(0.0, result.wantedHeight));
  overflowed_ = std::abs(result.wantedHeight - height()) > 1e-9;
  setClip(overflowed_);
  ++layoutCount_;
  // Cleared before the signal, so a handler that changes a property gets a new layout.
  placing_ = false;
  emit layoutDone();
}

}  // namespace zup::display
