#pragma once
// A scripted ZeroTier node library for the outbound's tests. The node runs a thread of its own
// and delivers configurations, events and frames from it, as a real node does; it records
// joins, orbits, refreshes and the frames it was asked to send. Its IP link carries IPv4 and
// IPv6 as the payload of frames (EtherType 0x0800 / 0x86dd), answers ARP frames itself, and
// accepts a destination only inside the assigned prefixes or the routes.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/engine/adapter/outbound/zerotier/node.h"
#include "core/engine/common/runtime/context.h"

namespace engine::adapter::outbound::zerotier::scripted {

class Library;

// What every node and link of one library did, under one mutex.
struct Record {
  std::mutex mu;
  std::vector<std::string> calls;  // "transport start", "join 8056c2e21c000001", ...
  int refreshes = 0, joins = 0, nodes = 0;
  std::vector<NodeSettings> settings;
  std::vector<NetworkConfig> applied;  // what the links were given, in order
  std::vector<std::vector<uint8_t>> sent;  // IP packets the links sent as frames
  void Note(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
};

class ScriptedNode final : public Node, public std::enable_shared_from_this<ScriptedNode> {
 public:
  ScriptedNode(std::shared_ptr<Record> rec, NodeSettings s, uint64_t address)
      : rec_(std::move(rec)), s_(std::move(s)), address_(address), thread_([this] { Loop(); }) {}
  ~ScriptedNode() override { Stop(); }

  uint64_t Address() const override { return address_; }
  Result<void> Orbit(uint64_t world, uint64_t seed) override {
    rec_->Note(Sprintf("orbit %016x %010x", world, seed));
    return Ok();
  }
  Result<void> Join(uint64_t network) override {
    {
      std::lock_guard l(rec_->mu);
      rec_->joins++;
    }
    rec_->Note(Sprintf("join %016x", network));
    std::lock_guard l(mu_);
    if (joinError) return joinError;
    if (!records_.count(network)) records_[network] = NetworkRecord{};
    return Ok();
  }
  Result<void> Refresh(uint64_t network) override {
    {
      std::lock_guard l(rec_->mu);
      rec_->refreshes++;
    }
    rec_->Note(Sprintf("refresh %016x", network));
    std::lock_guard l(mu_);
    if (refreshError) return refreshError;
    return Ok();
  }
  std::optional<NetworkRecord> Network(uint64_t network) override {
    std::lock_guard l(mu_);
    auto it = records_.find(network);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  Result<void> SendFrame(const FrameView& f) override {
    if (sink) return sink(f);
    std::lock_guard l(rec_->mu);
    rec_->sent.emplace_back(f.Payload.begin(), f.Payload.end());
    return Ok();
  }
  awaitable<void> RunPeriodic(Context ctx) override { co_await ctx.Wait(); }
  void Close() override {
    rec_->Note("node close");
    Stop();
  }

  // Runs fn on the node's thread and returns when it ran.
  void OnThread(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      tasks_.push_back([fn = std::move(fn), done] {
        fn();
        done->set_value();
      });
    }
    cv_.notify_one();
    f.wait();
  }
  // The controller's configuration: the record becomes "ok" with it and the callback runs.
  void Deliver(const NetworkConfig& c) {
    OnThread([this, c] {
      {
        std::lock_guard l(mu_);
        records_[c.NetworkID] = NetworkRecord{NetworkStatus::OK, c, ""};
      }
      s_.OnNetworkConfig(c);
    });
  }
  void SetStatus(uint64_t network, NetworkStatus status, std::string auth = "") {
    std::lock_guard l(mu_);
    records_[network].Status = status;
    records_[network].AuthInfo = std::move(auth);
  }
  void Leave(uint64_t network) {
    std::lock_guard l(mu_);
    records_.erase(network);
  }
  void Event(NodeEvent e) {
    OnThread([this, e] { s_.OnEvent(e); });
  }
  // Called from any thread the test likes (the TUN reader).
  void DeliverFrame(Frame f) { s_.OnFrame(std::move(f)); }
  const NodeSettings& Settings() const { return s_; }

  Error joinError, refreshError;
  std::function<Result<void>(const FrameView&)> sink;

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stopped_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::shared_ptr<Record> rec_;
  NodeSettings s_;
  uint64_t address_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::map<uint64_t, NetworkRecord> records_;
  std::thread thread_;
};

class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Record> rec) : rec_(std::move(rec)) {}
  Result<void> Start(Context, NodePtr) override {
    rec_->Note("transport start");
    return Ok();
  }
  void Close() override {
    if (!closed_.exchange(true)) rec_->Note("transport close");
  }
  awaitable<void> Wait() override { co_return; }
  std::vector<AddrPort> DirectPaths() override { return {}; }

 private:
  std::shared_ptr<Record> rec_;
  std::atomic<bool> closed_{false};
};

class ScriptedLink final : public IPLink {
 public:
  ScriptedLink(std::shared_ptr<Record> rec, std::shared_ptr<Node> node, uint64_t network)
      : rec_(std::move(rec)), node_(std::move(node)), network_(network) {}
  Result<std::span<uint8_t>> Receive(Frame& f) override {
    if (f.EtherType == 0x0806) return std::span<uint8_t>();  // answered here
    if (f.EtherType != 0x0800 && f.EtherType != 0x86dd) return Errorf("unexpected EtherType %04x", int(f.EtherType));
    return std::span<uint8_t>(f.Payload);
  }
  Result<void> Send(std::span<const uint8_t> packet) override {
    if (packet.empty()) return NewError("empty packet");
    FrameView f{network_, 0x02aabbccddee, 0x02eeddccbbaa, uint16_t((packet[0] >> 4) == 6 ? 0x86dd : 0x0800), packet};
    return node_->SendFrame(f);
  }
  Result<void> Apply(const NetworkConfig& c) override {
    {
      std::lock_guard l(rec_->mu);
      rec_->applied.push_back(c);
    }
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      config_ = c;
      hook = std::exchange(onApply, nullptr);
      if (applyError) return applyError;
    }
    if (hook) hook();
    return Ok();
  }
  Result<void> ValidateDestination(const IP& ip) override {
    std::lock_guard l(mu_);
    for (const auto& p : config_.AssignedAddresses) {
      if (p.Masked().Contains(ip)) return Ok();
    }
    for (const auto& r : config_.Routes) {
      if (r.Target.Contains(ip)) return Ok();
    }
    return Errorf("no route to %s on ZeroTier network %016x", ip.String(), network_);
  }
  awaitable<void> RunPeriodic(Context ctx) override { co_await ctx.Wait(); }

  // Runs once, inside the next Apply, after the link took the configuration.
  std::function<void()> onApply;
  Error applyError;

 private:
  std::shared_ptr<Record> rec_;
  std::shared_ptr<Node> node_;
  uint64_t network_;
  std::mutex mu_;
  NetworkConfig config_;
};

class Library final : public NodeLibrary {
 public:
  Library() : rec(std::make_shared<Record>()) {}
  Result<void> ValidateIdentity(const Identity&) override { return Ok(); }
  Result<World> ParsePlanet(std::span<const uint8_t> file) override {
    return World{std::vector<uint8_t>(file.begin(), file.end()), 1};
  }
  Result<TransportPtr> NewTransport(const TransportConfig& c) override {
    if (auto r = CheckTransportConfig(c); !r) return r.error();
    return TransportPtr(std::make_shared<ScriptedTransport>(rec));
  }
  // The configured identity, else the stored one, else a new one that is stored.
  Result<NodePtr> NewNode(NodeSettings s) override {
    uint64_t address = 0;
    if (s.ConfiguredIdentity) {
      address = s.ConfiguredIdentity->Address;
    } else if (auto stored = s.Store->Get("identity.secret")) {
      auto id = ParseIdentity(*stored);
      if (!id) return id.error();
      address = id->Address;
    } else {
      Identity id;
      {
        std::lock_guard l(mu_);
        address = id.Address = nextAddress_++;
      }
      id.Private = std::array<uint8_t, 64>{};
      if (auto r = s.Store->Put("identity.secret", id.String()); !r) return r.error();
      if (auto r = s.Store->Put("identity.public", id.String(false)); !r) return r.error();
    }
    {
      // The plain settings only: the transport and the callbacks would hold the record.
      NodeSettings plain = s;
      plain.Wire = nullptr;
      plain.OnEvent = nullptr;
      plain.OnNetworkConfig = nullptr;
      plain.OnFrame = nullptr;
      plain.DirectPaths = nullptr;
      std::lock_guard l(rec->mu);
      rec->nodes++;
      rec->settings.push_back(std::move(plain));
    }
    rec->Note(Sprintf("node %010x", address));
    auto n = std::make_shared<ScriptedNode>(rec, std::move(s), address);
    std::lock_guard l(mu_);
    node_ = n;
    return NodePtr(n);
  }
  IPLinkPtr NewIPLink(NodePtr node, uint64_t network) override {
    auto link = std::make_shared<ScriptedLink>(rec, std::move(node), network);
    std::lock_guard l(mu_);
    link_ = link;
    return link;
  }
  Result<std::string> AuthenticationURL(std::string_view info) override {
    if (info.empty()) return NewError("no login URL in the authentication information");
    return "https://login.example/" + std::string(info);
  }

  // The newest node and link.
  std::shared_ptr<ScriptedNode> Node() {
    std::lock_guard l(mu_);
    return node_;
  }
  std::shared_ptr<ScriptedLink> Link() {
    std::lock_guard l(mu_);
    return link_;
  }

  std::shared_ptr<Record> rec;

 private:
  std::mutex mu_;
  uint64_t nextAddress_ = 0x1a2b3c4d01;
  std::shared_ptr<ScriptedNode> node_;
  std::shared_ptr<ScriptedLink> link_;
};

}  // namespace engine::adapter::outbound::zerotier::scripted
