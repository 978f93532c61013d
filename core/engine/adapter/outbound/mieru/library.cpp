#include "core/engine/adapter/outbound/mieru/library.h"

#include <array>
#include <mutex>

namespace engine::adapter::outbound::mieru {

const Error ErrNotAvailable = NewError("mieru is not available in this build");

namespace {

// A name's position is its value, so the order must stay: MULTIPLEXING_LOW is at index 2 and gives
// 2.
constexpr std::array<std::string_view, 5> kLevels = {"MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                                                     "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
constexpr std::array<std::string_view, 3> kModes = {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"};

template <size_t N>
std::optional<int> IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; i++) {
    if (names[i] == name) return int(i);
  }
  return std::nullopt;
}

// The installed factory and validator; the pool threads never read them, but a program may
// install them before its loop runs.
std::mutex mu;
ClientFactory factory;
PatternValidator validator;

class StandInClient final : public ClientLibrary {
 public:
  Result<void> Store(ClientConfig config) override {
    config_ = std::move(config);
    return Ok();
  }
  Result<ClientConfig> Load() override {
    if (!config_) return NewError("mieru client config is not stored");
    return *config_;
  }
  bool IsRunning() const override { return false; }
  awaitable<Result<void>> Start() override { co_return ErrNotAvailable; }
  Result<void> Stop() override { return Ok(); }
  awaitable<Result<ConnPtr>> DialContext(Context, NetAddrSpec) override { co_return ErrNotAvailable; }

 private:
  // Empty until the first Store, which is how Load knows to fail; a later Store replaces the whole
  // configuration.
  std::optional<ClientConfig> config_;
};

}  // namespace

std::optional<int> MultiplexingLevelValue(std::string_view name) { return IndexOf(kLevels, name); }
std::optional<int> HandshakeModeValue(std::string_view name) { return IndexOf(kModes, name); }

std::string NetAddrSpec::String() const {
  if (!FQDN.empty()) return JoinHostPort(FQDN, Port);
  if (Addr.IsValid()) return JoinHostPort(Addr.String(), Port);
  return JoinHostPort("", Port);
}

void SetClientFactory(ClientFactory make) {
  std::lock_guard lock(mu);
  factory = std::move(make);
}

void SetPatternValidator(PatternValidator validate) {
  std::lock_guard lock(mu);
  validator = std::move(validate);
}

ClientLibraryPtr NewClient() {
  ClientFactory make;
  {
    // The lock covers only the copy, so a factory may itself call SetClientFactory without locking
    // the mutex twice.
    std::lock_guard lock(mu);
    make = factory;
  }
  return make ? make() : NewStandInClient();
}

Result<void> ValidateTrafficPattern(const TrafficPattern& pattern) {
  PatternValidator validate;
  {
    std::lock_guard lock(mu);
    validate = validator;
  }
  return validate ? validate(pattern) : Ok();
}

ClientLibraryPtr NewStandInClient() { return std::make_shared<StandInClient>(); }

}  // namespace engine::adapter::outbound::mieru
