#pragma once
// A scripted Tailscale node for the outbound's tests: a library that records its hooks and
// environment and makes scripted servers; a server whose start, preference edits, status,
// DNS answers and notification bus the test drives from its own tasks; a stack that records
// the bound local address of each dial and carries the connection to a real loopback peer;
// and a packet listen that records the asked address and opens a real loopback socket.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/tailscale/node.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/dialer/dialer.h"

namespace engine::adapter::outbound::tailscale::testing {

class ScriptWatcher final : public BusWatcher {
 public:
  explicit ScriptWatcher(Context ctx) : ctx_(std::move(ctx)) {}
  Channel<Result<Notify>> bus{64};
  bool closed = false;

  awaitable<Result<Notify>> Next() override {
    auto n = co_await bus.Receive(ctx_);
    if (!n) co_return ctx_.Done() ? ctx_.Err() : NewError("bus closed");
    co_return std::move(*n);
  }
  Result<void> Close() override {
    closed = true;
    bus.Close();
    return Ok();
  }

 private:
  Context ctx_;
};

class ScriptLocalClient final : public LocalClient {
 public:
  Error watchError;
  Error editError;
  Error statusError;
  std::vector<uint64_t> watches;  // the options of each watch
  std::shared_ptr<ScriptWatcher> watcher;
  std::vector<MaskedPrefs> edits;
  int statusCalls = 0;
  Status status;
  struct Query {
    std::string name, type;
    friend bool operator==(const Query&, const Query&) = default;
  };
  std::vector<Query> queries;
  // The raw answer for "name type"; missing ones fail.
  std::map<std::string, std::vector<uint8_t>> answers;
  WaitQueue watched;  // woken when a watch begins

  awaitable<Result<BusWatcherPtr>> WatchIPNBus(Context ctx, uint64_t options) override {
    watches.push_back(options);
    if (watchError) co_return watchError;
    watcher = std::make_shared<ScriptWatcher>(ctx);
    for (auto& n : pending_) watcher->bus.TrySend(std::move(n));
    pending_.clear();
    watched.NotifyAll();
    co_return BusWatcherPtr(watcher);
  }
  awaitable<Result<void>> EditPrefs(Context, MaskedPrefs prefs) override {
    edits.push_back(prefs);
    if (editError) co_return editError;
    co_return Ok();
  }
  awaitable<Result<Status>> GetStatus(Context) override {
    statusCalls++;
    if (statusError) co_return statusError;
    co_return status;
  }
  awaitable<Result<std::vector<uint8_t>>> QueryDNS(Context, std::string name, std::string type) override {
    queries.push_back({name, type});
    auto it = answers.find(name + " " + type);
    if (it == answers.end()) co_return Errorf("no answer for %s %s", name, type);
    co_return it->second;
  }

  // A notification for the bus: sent now when a watch runs, else once it begins.
  void Send(Result<Notify> n) {
    if (watcher) {
      watcher->bus.TrySend(std::move(n));
    } else {
      pending_.push_back(std::move(n));
    }
  }
  void SendState(int state) { Send(Notify{state}); }

 private:
  std::vector<Result<Notify>> pending_;
};

// Every dial goes to the loopback peer, whatever overlay address it was for.
class ScriptStack final : public Stack {
 public:
  struct Dial {
    IP local;
    AddrPort remote;
  };
  AddrPort peer;
  std::vector<Dial> dials;
  Error dialError;

  awaitable<Result<ConnPtr>> DialContextTCPWithBind(Context ctx, IP local, AddrPort remote) override {
    dials.push_back({local, remote});
    if (dialError) co_return dialError;
    co_return co_await component::dialer::DialContext(ctx, "tcp", peer.String());
  }
};

class ScriptServer final : public Server {
 public:
  explicit ScriptServer(ServerSettings s) : settings(std::move(s)) {}
  ServerSettings settings;
  int startTurns = 3;  // turns of the loop a start takes, so callers arrive meanwhile
  Error startError;
  int starts = 0;      // real starts; later calls give the first result
  int startCalls = 0;
  int closes = 0;
  Error closeError;
  Error stackError;
  std::shared_ptr<ScriptLocalClient> local = std::make_shared<ScriptLocalClient>();
  std::shared_ptr<ScriptStack> stack = std::make_shared<ScriptStack>();
  IP v4 = IP::MustParse("100.101.102.103");
  IP v6 = IP::MustParse("fd7a:115c:a1e0::1");
  std::vector<std::pair<std::string, std::string>> listens;
  WaitQueue started;

  awaitable<Result<void>> Start() override {
    startCalls++;
    if (starts == 0) {
      starts++;
      for (int i = 0; i < startTurns; i++) co_await Yield();
      done_ = true;
      started.NotifyAll();
    }
    while (!done_) (void)co_await started.Wait();
    if (startError) co_return startError;
    co_return Ok();
  }
  Result<LocalClientPtr> LocalClient() override { return LocalClientPtr(local); }
  awaitable<Result<StackPtr>> GetStack(Context) override {
    if (stackError) co_return stackError;
    co_return StackPtr(stack);
  }
  std::pair<IP, IP> TailscaleIPs() override { return {v4, v6}; }
  awaitable<Result<PacketConnPtr>> ListenPacket(std::string network, std::string address) override {
    listens.emplace_back(network, address);
    co_return co_await component::dialer::ListenPacket(Context(), "udp", "127.0.0.1:0", AddrPort());
  }
  Result<void> Close() override {
    closes++;
    if (closeError) return closeError;
    return Ok();
  }

 private:
  bool done_ = false;
};

class ScriptLibrary final : public Library {
 public:
  std::string version = " 1.102.3\n";
  std::vector<HostinfoHook> hooks;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::shared_ptr<ScriptServer>> servers;
  std::vector<std::string> exitNodeTexts;  // what the exit-node setter was given

  ServerPtr NewServer(ServerSettings settings) override {
    servers.push_back(std::make_shared<ScriptServer>(std::move(settings)));
    return servers.back();
  }
  // An address as it is, else the first address of the peer of that host or DNS name.
  Result<void> SetExitNodeIP(MaskedPrefs& prefs, std::string_view text, const Status& status) override {
    exitNodeTexts.emplace_back(text);
    if (auto ip = IP::Parse(text)) {
      prefs.ExitNodeIP = *ip;
      return Ok();
    }
    for (const auto& p : status.Peers) {
      if ((p.HostName == text || p.DNSName == text) && !p.TailscaleIPs.empty()) {
        prefs.ExitNodeIP = p.TailscaleIPs.front();
        return Ok();
      }
    }
    return Errorf("invalid value %q for --exit-node; must be IP or unique node name", std::string(text));
  }
  void AddHostinfoHook(HostinfoHook hook) override { hooks.push_back(std::move(hook)); }
  Hostinfo NewHostinfo() override {
    Hostinfo h;
    h.IPNVersion = version;
    for (const auto& hook : hooks) hook(h);
    return h;
  }
  Result<void> Setenv(std::string_view key, std::string_view value) override {
    env.emplace_back(key, value);
    return Ok();
  }
  std::string Version() const override { return version; }

  std::shared_ptr<ScriptServer> Last() const { return servers.empty() ? nullptr : servers.back(); }
};

// Installs a library for the scope of a test.
class LibraryScope {
 public:
  explicit LibraryScope(std::shared_ptr<Library> library) { SetLibrary(std::move(library)); }
  ~LibraryScope() { SetLibrary(nullptr); }
};

}  // namespace engine::adapter::outbound::tailscale::testing
