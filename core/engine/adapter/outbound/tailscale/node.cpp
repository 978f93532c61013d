#include "core/engine/adapter/outbound/tailscale/node.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace engine::adapter::outbound::tailscale {

const Error ErrNodeNotAvailable = NewError("tailscale node library is not available in this build");

namespace {

class StandInServer final : public Server {
 public:
  awaitable<Result<void>> Start() override { co_return ErrNodeNotAvailable; }
  Result<LocalClientPtr> LocalClient() override { return ErrNodeNotAvailable; }
  awaitable<Result<StackPtr>> GetStack(Context) override { co_return ErrNodeNotAvailable; }
  std::pair<IP, IP> TailscaleIPs() override { return {}; }
  awaitable<Result<PacketConnPtr>> ListenPacket(std::string, std::string) override { co_return ErrNodeNotAvailable; }
  // Succeeds although nothing was started, so cleanup after a failed Start gets no second error.
  Result<void> Close() override { return Ok(); }
};

class StandInLibrary final : public Library {
 public:
  ServerPtr NewServer(ServerSettings) override { return std::make_shared<StandInServer>(); }
  Result<void> SetExitNodeIP(MaskedPrefs&, std::string_view, const Status&) override { return ErrNodeNotAvailable; }
  void AddHostinfoHook(HostinfoHook hook) override {
    std::lock_guard lock(mu_);
    hooks_.push_back(std::move(hook));
  }
  Hostinfo NewHostinfo() override {
    Hostinfo h;
    h.IPNVersion = Version();
    h.OS = "linux";
    // The hooks run on a copy, outside the lock: the mutex is not recursive, so a hook that
    // registers another hook would otherwise deadlock. One added during the run first applies to
    // the next call. Hooks run in registration order, each seeing the changes of those before it.
    std::vector<HostinfoHook> hooks;
    {
      std::lock_guard lock(mu_);
      hooks = hooks_;
    }
    for (const auto& hook : hooks) hook(h);
    return h;
  }
  Result<void> Setenv(std::string_view key, std::string_view value) override {
    // A string_view need not end in a null byte, hence the string copies; the final 1 replaces a
    // value already set.
    if (::setenv(std::string(key).c_str(), std::string(value).c_str(), 1) != 0)
      return Errorf("setenv %s: %s", std::string(key), std::strerror(errno));
    return Ok();
  }
  std::string Version() const override { return "none"; }

 private:
  std::mutex mu_;
  std::vector<HostinfoHook> hooks_;
};

// The installed library; a program installs it before its loop runs, tests between cases.
std::mutex mu;
LibraryPtr installed;

}  // namespace

// Hooks held by the previous library are not moved to the new one. Callers that still hold the old
// pointer keep using the old library.
void SetLibrary(LibraryPtr library) {
  std::lock_guard lock(mu);
  installed = std::move(library);
}

LibraryPtr CurrentLibrary() {
  std::lock_guard lock(mu);
  if (!installed) installed = NewStandInLibrary();
  return installed;
}

std::string_view EngineVersion() { return ZUP_ENGINE_VERSION; }

LibraryPtr NewStandInLibrary() { return std::make_shared<StandInLibrary>(); }

}  // namespace engine::adapter::outbound::tailscale
