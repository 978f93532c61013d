// The dashboard's rules without a window: the grid's columns and spacing, the tile table
// (span and platforms of each `DashboardWidget`), which stored tiles show and which can be
// added, the tile heights, the traffic texts, the country flag, the side width, and the
// memory card's refresh cycle over the client's resident memory and the core's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "client/common/clock.h"
#include "client/enum/enums.h"

namespace zup::dashboard {

enum class SupportPlatform { Windows, MacOS, Linux, Android };
// The client is built as the Windows product on every system.
inline constexpr SupportPlatform currentPlatform() { return SupportPlatform::Windows; }
const char* platformText(SupportPlatform p);  // "SupportPlatform.Windows"

// max(8, 4 x ceil(width / 280)).
int dashboardColumns(double contentWidth);
// 14 grown with the text scale: 14 x ((scale - 1) x 0.5 + 1).
double dashboardSpacing(double textScale);
// The height of a tile `rows` grid rows high: rows x 96 - 16, grown with the text scale.
double widgetHeight(int rows, double textScale);

struct TileSpec {
  enums::DashboardWidget widget;
  int span;
  std::vector<SupportPlatform> platforms;
};
// In enumeration order.
const std::vector<TileSpec>& dashboardTiles();
const TileSpec& tileSpec(enums::DashboardWidget w);
bool offeredOn(enums::DashboardWidget w, SupportPlatform p);

// The stored values that are offered on the platform, in their order (the rest stay stored).
std::vector<enums::DashboardWidget> shownWidgets(const std::vector<enums::DashboardWidget>& stored, SupportPlatform p);
// Every offered value, in enumeration order, that is not shown.
std::vector<enums::DashboardWidget> addableWidgets(const std::vector<enums::DashboardWidget>& shown, SupportPlatform p);

// The pair of regional indicators for a two-character code (upper-cased first); any other
// code unchanged. No check that the characters are letters.
QString countryCodeToEmoji(const QString& code);

// The content width's side bar: none in the mobile layout, else what the page area leaves.
double sideWidth(bool mobile, double viewWidth, double pageAreaWidth);

// "1.5" and "KB" of a byte count; "↑ 1KB/s   ↓ 0B/s" of a rate.
struct TrafficText {
  std::string value;
  std::string unit;
};
TrafficText trafficText(double bytes);
std::string speedText(double up, double down);

// The resident memory of this process in bytes from a statm file ("size resident ...",
// in pages); 0 when it cannot be read.
std::int64_t residentBytes(const std::string& statmPath = "/proc/self/statm");

// Where the memory card's readings come from. `coreMemory` answers once with the core's
// bytes (0 when the core gives none); it is asked only while `coreConnected`.
struct MemorySources {
  std::function<std::int64_t()> resident;
  std::function<bool()> coreConnected;
  std::function<void(std::function<void(std::int64_t)>)> coreMemory;
  std::function<void()> requestGc;
};
// The process's sources: the client's statm alone until the program installs the core's.
MemorySources& memorySources();
void setMemorySources(MemorySources sources);

// The one value every memory card shows; it keeps the last reading while cards come and go.
class MemoryValue : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  std::int64_t value() const { return value_; }
  void set(std::int64_t v) {
    if (v == value_) return;
    value_ = v;
    emit changed();
  }
 signals:
  void changed();

 private:
  std::int64_t value_ = 0;
};
MemoryValue& sharedMemoryValue();

// One card's cycle: a reading (resident, plus the core's while connected), stored in the
// shared value, then a one-shot 2 s timer for the next one, so readings never overlap.
// Destroying the cycle cancels its timer; a reading that lands after that is stored but arms
// nothing.
class MemoryCycle {
 public:
  MemoryCycle(MemoryValue& value, MemorySources sources, common::Clock* clock = nullptr);
  ~MemoryCycle();
  MemoryCycle(const MemoryCycle&) = delete;
  MemoryCycle& operator=(const MemoryCycle&) = delete;
  void read();
  bool timerPending() const;
  static constexpr common::Milliseconds kInterval{2000};

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zup::dashboard
