// The proxies screen's C++ side (`import Zup.Proxies`): `ProxiesModel` follows the state
// the page shows (the shown groups, the style, the delays and selections, the providers)
// and carries out the page's actions; `GroupProxiesModel` is one group's cards for a grid;
// `ProxiesListRows` is the list body's windowed rows over the exact layout, in a fixed
// pool of slots so a scroll reuses the delegates in place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "client/models/app_state.h"
#include "client/models/common.h"
#include "client/providers/store.h"
#include "client/views/proxies/list_layout.h"
#include "client/views/proxies/proxies_common.h"

namespace zup::controller {
class AppController;
}
namespace zup::theme {
class Measure;
}

namespace zup::views::proxies {

// What the screen reaches of the program. The shell installs the process's; tests make
// their own.
struct ProxiesEnvironment {
  providers::Container* container = nullptr;
  // The application controller of the moment (the root replaces the first one); none in
  // screens without a core.
  std::function<controller::AppController*()> controller;
  // The file picker: the picked file's bytes, none when nothing was picked.
  std::function<QCoro::Task<std::optional<QByteArray>>()> pickFile;
};

void installProxiesEnvironment(ProxiesEnvironment environment);
ProxiesEnvironment& processProxiesEnvironment();

// One card as the delegates read it.
struct CardFace {
  std::string name;
  std::string type;
  std::string desc;
  std::optional<std::int64_t> delay;
  bool selected = false;
  bool pinned = false;
  friend bool operator==(const CardFace&, const CardFace&) = default;
};

class ProxiesModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString layoutType READ layoutType NOTIFY styleChanged)
  Q_PROPERTY(QString sortType READ sortType NOTIFY styleChanged)
  Q_PROPERTY(QString density READ density NOTIFY styleChanged)
  Q_PROPERTY(QString iconStyle READ iconStyle NOTIFY styleChanged)
  Q_PROPERTY(QString cardType READ cardType NOTIFY styleChanged)
  Q_PROPERTY(QStringList groupNames READ groupNames NOTIFY groupNamesChanged)
  Q_PROPERTY(QString currentGroupName READ currentGroupName NOTIFY currentGroupNameChanged)
  Q_PROPERTY(int columns READ columns NOTIFY geometryChanged)
  Q_PROPERTY(qreal itemHeight READ itemHeight NOTIFY geometryChanged)
  Q_PROPERTY(qreal headerHeight READ headerHeight NOTIFY geometryChanged)
  Q_PROPERTY(bool hasProviders READ hasProviders NOTIFY providersChanged)
  Q_PROPERTY(QVariantList providers READ providerList NOTIFY providersChanged)
  Q_PROPERTY(QObject* measure READ measure WRITE setMeasure NOTIFY geometryChanged)
  // The width the cards share; below 0 the shell's content width.
  Q_PROPERTY(qreal contentWidth READ contentWidth WRITE setContentWidth NOTIFY geometryChanged)
  Q_PROPERTY(QString query READ query NOTIFY queryChanged)
  // Whether the proxies page is the page shown.
  Q_PROPERTY(bool isCurrentPage READ isCurrentPage NOTIFY currentPageChanged)

 public:
  explicit ProxiesModel(QObject* parent = nullptr);
  ProxiesModel(ProxiesEnvironment environment, QObject* parent = nullptr);
  ~ProxiesModel() override;

  QString layoutType() const;
  QString sortType() const;
  QString density() const;
  QString iconStyle() const;
  QString cardType() const;
  QStringList groupNames() const { return groupNames_; }
  QString currentGroupName() const { return currentGroupName_; }
  int columns() const;
  qreal itemHeight() const;
  qreal headerHeight() const;
  bool hasProviders() const { return !providers_.empty(); }
  QVariantList providerList() const;
  QObject* measure() const;
  void setMeasure(QObject* measure);
  qreal contentWidth() const { return contentWidth_; }
  void setContentWidth(qreal width);
  QString query() const;
  bool isCurrentPage() const;

  // The search text of the proxies page.
  Q_INVOKABLE void setQuery(const QString& text);
  // A style field ("type", "sortType", "layout", "iconStyle", "cardType") set to a value name.
  Q_INVOKABLE void setStyle(const QString& field, const QString& value);
  // The shown group's name, type, icon, test URL and selected member; empty when not shown.
  Q_INVOKABLE QVariantMap groupInfo(const QString& name) const;
  Q_INVOKABLE void updateCurrentGroupName(const QString& name);
  // A tap on a card: stores and sends the choice (unpinning a pinned member of a URLTest or
  // Fallback group), or a notice for the groups that take no choice.
  Q_INVOKABLE void changeProxy(const QString& groupName, const QString& proxyName);
  Q_INVOKABLE void testProxy(const QString& groupName, const QString& proxyName);
  // Tests the group's shown proxies; delayTestFinished(name) follows. False when that
  // group's test already runs.
  Q_INVOKABLE bool delayTestGroup(const QString& groupName);
  Q_INVOKABLE bool isTesting(const QString& groupName) const { return testing_.contains(groupName.toStdString()); }
  // The scroll offset of the group's selected proxy in its grid, before top paddings.
  Q_INVOKABLE qreal scrollToSelectedOffset(const QString& groupName) const;
  // Flips the group in the current profile's unfold set.
  Q_INVOKABLE void toggleFold(const QString& groupName);
  Q_INVOKABLE bool isUnfolded(const QString& groupName) const;
  // The tab grids' scroll offsets, kept per profile and group for the process.
  Q_INVOKABLE QString pageStorageKey(const QString& groupName) const;
  Q_INVOKABLE qreal storedOffset(const QString& key) const;
  Q_INVOKABLE void storeOffset(const QString& key, qreal offset);

  // Providers: refresh all at once (failures in one message), refresh one HTTP provider,
  // replace one's content with a picked file.
  Q_INVOKABLE void refreshAllProviders();
  Q_INVOKABLE void refreshProvider(const QString& name);
  Q_INVOKABLE void sideLoadProvider(const QString& name);

  // For the row models and tests.
  const models::GroupList& shownGroups() const { return shown_; }
  const std::set<std::string>& unfoldSet() const { return unfold_; }
  CardFace face(const models::Group& shownGroup, const models::Proxy& proxy) const;
  LineHeights lineHeights() const;
  // Fixed line heights in place of the theme's measure (tests without a GUI).
  void setLineHeights(const LineHeights& lines);
  DelayTestServices delayServices() const;
  QCoro::Task<void> refreshAll();
  QCoro::Task<void> refreshOne(std::string name);
  QCoro::Task<void> sideLoad(std::string name);
  static QVariantMap faceMap(const CardFace& face);

 signals:
  void styleChanged();
  void groupNamesChanged();
  void shownGroupsChanged();
  void currentGroupNameChanged();
  // Delays, selections or descriptions may have changed.
  void facesChanged();
  void geometryChanged();
  void providersChanged();
  void queryChanged();
  void currentPageChanged();
  void delayTestFinished(const QString& groupName);
  void unfoldSetChanged();

 private:
  void follow();
  void readShown();
  controller::AppController* controller() const;
  const models::Group* fullGroup(const std::string& name) const;
  const models::Group* shownGroup(const std::string& name) const;
  models::SelectedMap selectedMap() const;

  ProxiesEnvironment env_;
  std::vector<providers::Subscription> subs_;
  models::GroupList shown_;
  std::set<std::string> unfold_;
  models::ProviderList providers_;
  QStringList groupNames_;
  QString currentGroupName_;
  QPointer<theme::Measure> measure_;
  std::optional<LineHeights> lines_;
  qreal contentWidth_ = -1;
  std::set<std::string> testing_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The cards of one shown group, for a grid. A delay, selection or description change
// tells only the rows whose face changed.
class GroupProxiesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(ProxiesModel* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QString groupName READ groupName WRITE setGroupName NOTIFY groupNameChanged)
  Q_PROPERTY(QString groupType READ groupType NOTIFY groupChanged)
  Q_PROPERTY(QString testUrl READ testUrl NOTIFY groupChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { NameRole = Qt::UserRole + 1, TypeRole, DescRole, DelayRole, SelectedRole, PinnedRole };
  explicit GroupProxiesModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  ProxiesModel* source() const { return source_; }
  void setSource(ProxiesModel* source);
  QString groupName() const { return groupName_; }
  void setGroupName(const QString& name);
  QString groupType() const;
  QString testUrl() const;
  int count() const { return static_cast<int>(faces_.size()); }
  const std::vector<CardFace>& faces() const { return faces_; }
  // How many rows the last refresh reported changed (for tests).
  int lastChangedRows() const { return lastChanged_; }

 signals:
  void sourceChanged();
  void groupNameChanged();
  void groupChanged();
  void countChanged();

 private:
  void rebuild();
  void refreshFaces();

  QPointer<ProxiesModel> source_;
  QString groupName_;
  models::Group group_;
  std::vector<CardFace> faces_;
  int lastChanged_ = 0;
  std::vector<QMetaObject::Connection> connections_;
};

// A group's cards in rows of `columns`, for a list view whose delegate is one row of
// cards: a scroll then refills the rows it reuses, where a grid view makes its cells anew.
// A face change tells only the row that holds the card.
class GroupCardRows : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(GroupProxiesModel* cards READ cards WRITE setCards NOTIFY cardsChanged)
  Q_PROPERTY(int columns READ columns WRITE setColumns NOTIFY columnsChanged)

 public:
  enum Role { CardsRole = Qt::UserRole + 1 };
  explicit GroupCardRows(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  GroupProxiesModel* cards() const { return cards_; }
  void setCards(GroupProxiesModel* cards);
  int columns() const { return columns_; }
  void setColumns(int columns);

 signals:
  void cardsChanged();
  void columnsChanged();

 private:
  void reset();

  QPointer<GroupProxiesModel> cards_;
  int columns_ = 1;
  std::vector<QMetaObject::Connection> connections_;
};

// The list body's rows in view plus an overscan, each in one of a fixed pool of slots. A
// row that stays in view keeps its slot; a row that comes into view takes a freed one, so
// the delegates are moved and refilled, never made again while scrolling.
class ProxiesListRows : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(ProxiesModel* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(qreal viewportY READ viewportY WRITE setViewportY NOTIFY viewportChanged)
  Q_PROPERTY(qreal viewportHeight READ viewportHeight WRITE setViewportHeight NOTIFY viewportChanged)
  Q_PROPERTY(qreal overscan READ overscan WRITE setOverscan NOTIFY viewportChanged)
  Q_PROPERTY(qreal contentHeight READ contentHeight NOTIFY layoutChanged)
  Q_PROPERTY(int pinnedIndex READ pinnedIndex NOTIFY pinnedChanged)
  Q_PROPERTY(qreal pinnedPush READ pinnedPush NOTIFY pinnedChanged)
  Q_PROPERTY(QVariantMap pinnedGroup READ pinnedGroup NOTIFY pinnedChanged)
  Q_PROPERTY(int slotCount READ slotCount NOTIFY slotCountChanged)

 public:
  enum Role {
    RowYRole = Qt::UserRole + 1,
    RowHeightRole,
    KindRole,
    GroupNameRole,
    GroupTypeRole,
    GroupIconRole,
    TestUrlRole,
    ExpandedRole,
    SelectedNameRole,
    CardsRole,
    ActiveRole,
  };
  explicit ProxiesListRows(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  ProxiesModel* source() const { return source_; }
  void setSource(ProxiesModel* source);
  qreal viewportY() const { return viewportY_; }
  void setViewportY(qreal y);
  qreal viewportHeight() const { return viewportHeight_; }
  void setViewportHeight(qreal h);
  qreal overscan() const { return overscan_; }
  void setOverscan(qreal o);
  qreal contentHeight() const { return layout_.extent(); }
  int pinnedIndex() const { return pinned_.index; }
  qreal pinnedPush() const { return pinned_.push; }
  QVariantMap pinnedGroup() const;
  int slotCount() const { return static_cast<int>(slots_.size()); }

  // The header offset of the named group (0 when the list does not scroll).
  Q_INVOKABLE qreal groupOffset(const QString& name, qreal maxExtent) const;
  // Where a header press jumps before it folds or unfolds, or -1 for no jump.
  Q_INVOKABLE qreal foldJumpTarget(const QString& name, qreal maxExtent) const;
  // Where the locate button of a header scrolls.
  Q_INVOKABLE qreal selectedTarget(const QString& name, qreal maxExtent) const;

  const ListLayout& layout() const { return layout_; }
  // The layout row each slot shows, -1 for a free slot.
  const std::vector<int>& slotRows() const { return slots_; }
  int lastChangedSlots() const { return lastChanged_; }

 signals:
  void sourceChanged();
  void viewportChanged();
  void layoutChanged();
  void pinnedChanged();
  void slotCountChanged();

 private:
  void relayout();
  void updateWindow();
  void refreshFaces();
  void updatePinned();
  QVariantList cardsOf(int row) const;
  std::vector<CardFace> facesOf(int row) const;

  QPointer<ProxiesModel> source_;
  ListLayout layout_;
  qreal viewportY_ = 0;
  qreal viewportHeight_ = 0;
  qreal overscan_ = 400;
  PinnedHeader pinned_;
  std::vector<int> slots_;
  std::vector<std::vector<CardFace>> slotFaces_;
  int lastChanged_ = 0;
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace zup::views::proxies
