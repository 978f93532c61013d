/*
 * Holds the dashboard's calculations apart from its views: grid measures, the choice of widgets
 * per platform, display texts and the memory reading. One static tile table decides both which
 * stored widgets are shown and which can still be added. The memory cycle adds the process's own
 * resident bytes to the core's figure, publishes the sum and arms a timer for the next round. Its
 * state is shared with pending callbacks, so an answer may arrive after the cycle itself is gone.
 */
#include "client/views/dashboard/dashboard_logic.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "client/models/common.h"

namespace zup::dashboard {

using enums::DashboardWidget;

const char* platformText(SupportPlatform p) {
  switch (p) {
    case SupportPlatform::Windows:
      return "SupportPlatform.Windows";
    case SupportPlatform::MacOS:
      return "SupportPlatform.MacOS";
    case SupportPlatform::Linux:
      return "SupportPlatform.Linux";
    case SupportPlatform::Android:
      return "SupportPlatform.Android";
  }
  return "";
}

// Four columns for each started 280 units of width, with a minimum of 8: 560 gives 8, 561 gives 12
// and 1000 gives 16.
int dashboardColumns(double contentWidth) {
  const double per = std::ceil(contentWidth / 280);
  // Converting an infinite or NaN double to int is undefined, so such widths count as 0 and get
  // the minimum.
  return std::max(8, 4 * static_cast<int>(std::isfinite(per) ? per : 0));
}

// Follows only half of the text scaling: 14 at scale 1, 21 at scale 2.
double dashboardSpacing(double textScale) { return 14 * ((textScale - 1) * 0.5 + 1); }

// Each row adds 96 and 16 is taken off once, so one row is 80 high and two are 176 at scale 1; at
// scale 2 one row is 120.
double widgetHeight(int rows, double textScale) { return (rows * 96.0 - 16) * ((textScale - 1) * 0.5 + 1); }

const std::vector<TileSpec>& dashboardTiles() {
  using P = SupportPlatform;
  static const std::vector<P> all{P::Windows, P::MacOS, P::Linux, P::Android};
  static const std::vector<TileSpec> tiles{
      {DashboardWidget::networkSpeed, 8, all},
      {DashboardWidget::outboundModeV2, 8, all},
      {DashboardWidget::outboundMode, 4, all},
      {DashboardWidget::trafficUsage, 4, all},
      {DashboardWidget::networkDetection, 4, all},
      {DashboardWidget::tunButton, 4, {P::Linux, P::MacOS, P::Windows}},
      {DashboardWidget::vpnButton, 4, {P::Android}},
      {DashboardWidget::systemProxyButton, 4, {P::Linux, P::MacOS, P::Windows}},
      {DashboardWidget::intranetIp, 4, all},
      {DashboardWidget::memoryInfo, 4, all},
  };
  return tiles;
}

// The widget must have an entry in the tile table, because the search result is dereferenced
// directly; a new widget needs a row there first. The table is static, so the reference stays
// valid.
const TileSpec& tileSpec(DashboardWidget w) {
  const auto& tiles = dashboardTiles();
  return *std::find_if(tiles.begin(), tiles.end(), [w](const TileSpec& t) { return t.widget == w; });
}

bool offeredOn(DashboardWidget w, SupportPlatform p) {
  const auto& ps = tileSpec(w).platforms;
  return std::find(ps.begin(), ps.end(), p) != ps.end();
}

// Keeps the stored order and drops widgets the platform does not offer.
std::vector<DashboardWidget> shownWidgets(const std::vector<DashboardWidget>& stored, SupportPlatform p) {
  std::vector<DashboardWidget> out;
  for (auto w : stored) {
    if (offeredOn(w, p)) out.push_back(w);
  }
  return out;
}

// Results follow the order of the tile table, not that of the shown list.
std::vector<DashboardWidget> addableWidgets(const std::vector<DashboardWidget>& shown, SupportPlatform p) {
  std::vector<DashboardWidget> out;
  for (const auto& t : dashboardTiles()) {
    if (!offeredOn(t.widget, p)) continue;
    if (std::find(shown.begin(), shown.end(), t.widget) != shown.end()) continue;
    out.push_back(t.widget);
  }
  return out;
}

QString countryCodeToEmoji(const QString& code) {
  const QString upper = code.toUpper();
  if (upper.size() != 2) return code;
  QString out;
  for (QChar c : upper) {
    // Moves A to Z onto the regional indicator symbols, a pair of which is drawn as a flag: U
    // (0x55) becomes 0x1F1FA. These lie above 0xFFFF, hence the UCS-4 conversion.
    const char32_t cp = static_cast<char32_t>(c.unicode()) + 0x1F1A5;
    out += QString::fromUcs4(&cp, 1);
  }
  return out;
}

double sideWidth(bool mobile, double viewWidth, double pageAreaWidth) {
  if (mobile) return 0;
  return std::max(0.0, viewWidth - pageAreaWidth);
}

TrafficText trafficText(double bytes) {
  const auto t = models::traffic(models::Number(bytes));
  return {t.value(), t.unit()};
}

std::string speedText(double up, double down) {
  return models::Traffic({.up = models::Number(up), .down = models::Number(down)}).speedText();
}

std::int64_t residentBytes(const std::string& statmPath) {
  std::ifstream in(statmPath);
  long long size = 0, resident = 0;
  // The second number counts pages, not bytes: 25000 pages of 4096 bytes are 102400000 bytes. An
  // unreadable file gives 0.
  if (!(in >> size >> resident)) return 0;
  return static_cast<std::int64_t>(resident) * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

MemorySources& memorySources() {
  static MemorySources sources{
      .resident = [] { return residentBytes(); },
      .coreConnected = [] { return false; },
      .coreMemory = [](std::function<void(std::int64_t)> done) { done(0); },
      .requestGc = [] {},
  };
  return sources;
}

void setMemorySources(MemorySources sources) {
  MemorySources& s = memorySources();
  // Empty functions leave the earlier source in place, so a caller can replace just one.
  if (sources.resident) s.resident = std::move(sources.resident);
  if (sources.coreConnected) s.coreConnected = std::move(sources.coreConnected);
  if (sources.coreMemory) s.coreMemory = std::move(sources.coreMemory);
  if (sources.requestGc) s.requestGc = std::move(sources.requestGc);
}

MemoryValue& sharedMemoryValue() {
  static MemoryValue* value = new MemoryValue();
  return *value;
}

struct MemoryCycle::State : std::enable_shared_from_this<MemoryCycle::State> {
  MemoryValue* value = nullptr;
  MemorySources sources;
  common::Clock* clock = nullptr;
  std::unique_ptr<common::Timer> timer;
  bool alive = true;
  bool reading = false;

  common::Clock& clockRef() const { return clock != nullptr ? *clock : common::processClock(); }

  void read() {
    // Drops a request made while a reading is under way. The flag clears when the core answers, so
    // coreMemory has to call its callback for the cycle to go on.
    if (reading) return;
    reading = true;
    const std::int64_t own = sources.resident ? sources.resident() : 0;
    auto self = shared_from_this();
    auto store = [self, own](std::int64_t core) {
      self->reading = false;
      // A negative core figure counts as 0. This runs even after the cycle is destroyed, so the
      // value must outlive a pending answer.
      self->value->set(own + std::max<std::int64_t>(0, core));
      if (!self->alive) return;
      // The state owns the timer and the timer owns this callback; a strong pointer here would
      // keep the state alive through itself.
      std::weak_ptr<State> weak = self;
      self->timer = self->clockRef().startTimer(kInterval, [weak] {
        if (auto s = weak.lock()) s->read();
      });
    };
    if (sources.coreConnected && sources.coreConnected() && sources.coreMemory) {
      sources.coreMemory(store);
    } else {
      store(0);
    }
  }
};

MemoryCycle::MemoryCycle(MemoryValue& value, MemorySources sources, common::Clock* clock)
    : state_(std::make_shared<State>()) {
  state_->value = &value;
  state_->sources = std::move(sources);
  state_->clock = clock;
}

MemoryCycle::~MemoryCycle() {
  // Cleared so that a late core answer does not arm a new timer.
  state_->alive = false;
  state_->timer.reset();
}

void MemoryCycle::read() { state_->read(); }

bool MemoryCycle::timerPending() const { return state_->timer && state_->timer->isActive(); }

}  // namespace zup::dashboard
