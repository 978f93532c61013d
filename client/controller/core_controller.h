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

struct CoreControllerOptions {
  core::CoreService* service = nullptr;   // required
  const common::AppPath* paths = nullptr;  // the process-wide paths when null
  // The folder that holds the geo assets; "<installation>/assets/data" when empty.
  std::string assetsDir;
  // Runs when a geo database cannot be checked, read or written; ends the process with
  // exit code 0 when empty.
  std::function<void(const std::string& error)> onGeoFailure;
};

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

  // Copies the geo databases that the home directory lacks; existing files stay.
  QCoro::Task<void> initGeo();
  QCoro::Task<bool> init(std::int64_t version);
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
};

}  // namespace zup::controller
