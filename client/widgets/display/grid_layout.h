// The tile grid: equal columns, each child spanning some columns and either a number of
// square cells or its own height, packed into the lowest place where it fits, leftmost
// first. The placement is a pure function (placeGrid) so it is tested without a window;
// `Grid` is the QQuickItem that applies it to its children, read through the attached
// `GridItem` counts.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <vector>

namespace zup::display {

// Two column heights closer than this count as level, so a place within about two pixels
// of the best found does not replace it and earlier, further-left places win.
inline constexpr double kGridTolerance = 2.0000000001;

struct GridOrigin {
  int column = 0;
  double offset = 0;
  friend bool operator==(const GridOrigin&, const GridOrigin&) = default;
};

// The lowest, leftmost place for `span` columns over the column heights.
GridOrigin gridOrigin(const std::vector<double>& heights, int span);

struct GridChildSpec {
  std::optional<int> crossAxisCellCount;  // 1 when none
  std::optional<int> mainAxisCellCount;   // none: the child's natural height
};

struct GridPlacement {
  QPointF offset;
  double width = 0;
  double height = 0;
};

struct GridResult {
  std::vector<GridPlacement> children;
  double wantedHeight = 0;  // largest column height less the main-axis spacing
};

// naturalHeight(i, width) gives the height child i takes at that width (only asked for
// children without a main-axis count).
GridResult placeGrid(int crossAxisCount, double mainAxisSpacing, double crossAxisSpacing, double width,
                     const std::vector<GridChildSpec>& children,
                     const std::function<double(std::size_t, double)>& naturalHeight);

class Grid;

// The counts of one grid child, attached to it (`GridItem.crossAxisCellCount: 2`).
class GridItem : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("GridItem is an attached property")
  QML_ATTACHED(GridItem)
  // 0 or less stands for none (1 column).
  Q_PROPERTY(int crossAxisCellCount READ crossAxisCellCount WRITE setCrossAxisCellCount NOTIFY countsChanged)
  // 0 or less stands for none (the child's own height).
  Q_PROPERTY(int mainAxisCellCount READ mainAxisCellCount WRITE setMainAxisCellCount NOTIFY countsChanged)

 public:
  explicit GridItem(QObject* owner) : QObject(owner) {}
  static GridItem* qmlAttachedProperties(QObject* object) { return new GridItem(object); }

  int crossAxisCellCount() const { return cross_; }
  void setCrossAxisCellCount(int n);
  int mainAxisCellCount() const { return main_; }
  void setMainAxisCellCount(int n);
  GridChildSpec spec() const;

  // The item `builder(child)` returns, carrying this child's two counts: decorates an item
  // while keeping its spans.
  Q_INVOKABLE QObject* wrap(QJSValue builder);

 signals:
  void countsChanged();

 private:
  int cross_ = 0;
  int main_ = 0;
};

class Grid : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int crossAxisCount READ crossAxisCount WRITE setCrossAxisCount NOTIFY crossAxisCountChanged)
  Q_PROPERTY(qreal mainAxisSpacing READ mainAxisSpacing WRITE setMainAxisSpacing NOTIFY mainAxisSpacingChanged)
  Q_PROPERTY(qreal crossAxisSpacing READ crossAxisSpacing WRITE setCrossAxisSpacing NOTIFY crossAxisSpacingChanged)
  Q_PROPERTY(bool overflowed READ overflowed NOTIFY layoutDone)
  // How often the children were placed (tests check that equal counts cause none).
  Q_PROPERTY(int layoutCount READ layoutCount NOTIFY layoutDone)

 public:
  explicit Grid(QQuickItem* parent = nullptr);
  ~Grid() override;

  int crossAxisCount() const { return crossAxisCount_; }
  void setCrossAxisCount(int n);
  qreal mainAxisSpacing() const { return mainAxisSpacing_; }
  void setMainAxisSpacing(qreal v);
  qreal crossAxisSpacing() const { return crossAxisSpacing_; }
  void setCrossAxisSpacing(qreal v);
  bool overflowed() const { return overflowed_; }
  int layoutCount() const { return layoutCount_; }

  // Places the children now when a layout is pending (tests call it; otherwise it runs
  // before the next frame).
  Q_INVOKABLE void forceLayout();

 signals:
  void crossAxisCountChanged();
  void mainAxisSpacingChanged();
  void crossAxisSpacingChanged();
  void layoutDone();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void updatePolish() override;
  void componentComplete() override;

 private:
  void requestLayout();
  void watch(QQuickItem* child);
  void unwatch(QQuickItem* child);

  int crossAxisCount_ = 1;
  qreal mainAxisSpacing_ = 0;
  qreal crossAxisSpacing_ = 0;
  bool overflowed_ = false;
  double lastWanted_ = 0;
  bool pending_ = false;
  bool placing_ = false;
  int layoutCount_ = 0;
};

}  // namespace zup::display
