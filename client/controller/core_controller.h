// The one facade through which the client talks to the core: one typed operation per
// action that the client sends, each turning a missing reply into its fixed default.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/app_path.h"
#include "client/core/core_service.h"
#include "client/helper_client/helper_service.h"
#include "client/models/common.h"
#include "client/models/core.h"
#include "client/models/selection.h"

namespace zup::controller {

// The geo databases the core reads from its home directory, copied there from the
// installation's assets.
inline constexpr const char* kGeoFiles[] = {"GEOIP.metadb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};
inline constexpr common::Milliseconds kDelayTestTimeout{6000};
inline constexpr int kDelayTestLimitMs = 5000;

// A geo database that could not be put into the home directory.
struct GeoFailure {
  std::string file;    // "GEOIP.dat"
  std::string folder;  // the assets folder it comes from, or the home it goes to
  bool writing = false;  // the asset was read, the home would not take it
  std::string error;   // the underlying error's text
  // The text the user sees and the log line carries.
  std::string message() const;
};
using GeoFailureHandler = std::function<bool(const GeoFailure& failure)>;

struct CoreControllerOptions {
  core::CoreService* service = nullptr;   // required
  const common::AppPath* paths = nullptr;  // the process-wide paths when null
  // The folder that holds the geo assets; "<installation>/assets/data" when empty.
  std::string assetsDir;
  // Runs, after the failure's log line, when a geo database cannot be checked, read or
  // written; true lets the start go on without it. Empty: the start stops (init gives false).
  GeoFailureHandler onGeoFailure;
};

// What the process's controller does on a geo failure: the shell shows it and ends the
// process with a non-zero status. Until one is set the start stops and the process stays.
void setProcessGeoFailureHandler(GeoFailureHandler handler);

class CoreController {
 public:
  // The process-wide controller over the one core service, made on first use: the core
  // file and the helper of the installation, the system's service host and pkexec.
  static CoreController& instance();
  // The system object over the process's helper service, the one instance() uses.
  static helper_client::System& processSystem();

  explicit CoreController(CoreControllerOptions options);

  QCoro::Task<std::string> preload();
  QCoro::Task<bool> shutdown();
  QCoro::Task<bool> destroy();
  bool isCompleted() const;

  // Copies the geo databases that the home directory lacks; existing files stay. False when
  // one failed and the failure handler did not let the start go on.
  QCoro::Task<bool> initGeo();
  // initGeo, then "initOrvex"; false without sending anything when initGeo gave false.
  QCoro::Task<bool> init(std::int64_t version);
  // The last initGeo stopped the start: nothing is to be applied to the core after it.
  bool geoStopped() const { return geoStopped_; }
  QCoro::Task<bool> isInit();
  QCoro::Task<models::GroupList> getProxiesGroups(std::string defaultTestUrl, models::DelayMap delays,
                                                  models::SelectedMap selectedMap, enums::ProxiesSortType sortType);
  QCoro::Task<std::string> changeProxy(models::ChangeProxyParams params);
  QCoro::Task<std::string> setupConfig(models::SetupParams params, std::function<void()> preloadInvoke = {});
  QCoro::Task<std::string> updateConfig(models::UpdateParams params);
  // The engine configuration of the profile as a JSON object; fails with the core's text.
  QCoro::Task<common::Json> getConfig(std::string profileId);
  QCoro::Task<std::string> validateConfigFormBytes(std::string bytes);
  QCoro::Task<models::Traffic> getTraffic(bool onlyProxy);
  QCoro::Task<models::Traffic> getTotalTraffic(bool onlyProxy);
  void resetTraffic();
  QCoro::Task<models::Delay> getDelay(std::string testUrl, std::string proxyName);
  void closeConnections();
  QCoro::Task<std::vector<models::ExternalProvider>> getExternalProviders();
  QCoro::Task<std::optional<models::ExternalProvider>> getExternalProvider(std::string name);
  QCoro::Task<std::string> updateExternalProvider(std::string name);
  QCoro::Task<std::string> sideLoadExternalProvider(std::string name, std::string content);
  void startLog();
  void stopLog();
  QCoro::Task<bool> startListener();
  QCoro::Task<bool> stopListener();
  QCoro::Task<std::int64_t> getMemory();
  QCoro::Task<void> requestGc();
  QCoro::Task<std::string> deleteFile(std::string path);

 private:
  const common::AppPath& paths() const;
  QCoro::Task<bool> invokeBool(enums::ActionMethod method, common::Json data, bool fallback);
  QCoro::Task<std::string> invokeText(enums::ActionMethod method, common::Json data,
                                      std::optional<common::Milliseconds> timeout = std::nullopt);
  void invokeDetached(enums::ActionMethod method);

  CoreControllerOptions options_;
  bool geoStopped_ = false;
  // Expires with the controller; an operation that resumes after a wait fails when it has.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zup::controller
