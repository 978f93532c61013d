// The UDP path: datagrams grouped into flows by the client's address, one outbound packet
// connection per flow, replies written back with the source the client expects.

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/engine/common/utils/hash.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/statistic/tracker.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::tunnel {
namespace {

using namespace std::chrono_literals;
using constant::PacketAdapterPtr;
using constant::PacketConnPtr;
using constant::PacketSenderPtr;

// Kept as a bare tick count so that an atomic can hold it. IdleDeadline reads it afresh, so a
// changed timeout counts from a flow's next deadline on, not for one already set.
std::atomic<SteadyClock::duration::rep> udp_timeout{std::chrono::duration_cast<SteadyClock::duration>(60s).count()};
SteadyTime IdleDeadline() { return SteadyClock::now() + SteadyClock::duration(udp_timeout.load()); }
constexpr size_t kWorkerQueue = 64;
constexpr size_t kSenderQueue = 128;

std::shared_ptr<component::nat::Table> nat_table = component::nat::New();

struct Workers {
  // ProcessUDP keeps a raw pointer to its channel, so each is allocated on its own: growth of the
  // vector moves the owners, not the channels. The number of queues must stay fixed afterwards,
  // since HandleUDPPacket picks one by hash modulo size.
  std::vector<std::unique_ptr<Channel<PacketAdapterPtr>>> queues;
};
std::once_flag workers_once;
Workers* workers = nullptr;

// Drops the datagram however the function is left.
struct DropOnExit {
  const PacketAdapterPtr& p;
  ~DropOnExit() { p->Drop(); }
};

// Sends one datagram and, once the write succeeds, pushes the read deadline back, so a client that
// only sends keeps its flow alive although HandleUDPToLocal receives nothing.
awaitable<Result<void>> HandleUDPToRemote(const constant::PacketAdapter& packet, engine::PacketConn& conn,
                                          const std::optional<AddrPort>& target) {
  if (!target) co_return NewError("udp addr invalid");
  auto data = packet.Data();
  auto addr = NetAddr("udp", *target);
  auto w = co_await conn.WriteTo(data, addr);
  if (!w) co_return w.error();
  conn.SetReadDeadline(IdleDeadline());
  co_return Ok();
}

// One flow's queue and address maps. A worker fills the queue through Send, the flow's task
// empties it in Process, and the reply task reads the maps through RestoreReadFrom, so mu_ guards
// both maps.
class packetSender final : public constant::PacketSender {
 public:
  packetSender() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~packetSender() override { Close(); }

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& target) override {
    std::unique_lock lock(mu_);
    auto& to = origin_to_target_[origin.String()];
    if (!to.IsValid()) to = target.DstIP;
    auto& from = target_to_origin_[target.DstIP];
    if (!from.IsValid()) from = origin.DstIP;
  }

  IP RestoreReadFrom(const IP& ip) const override {
    std::shared_lock lock(mu_);
    if (auto it = target_to_origin_.find(ip); it != target_to_origin_.end() && it->second.IsValid()) return it->second;
    return ip;
  }

  awaitable<void> Send(PacketAdapterPtr packet) override {
    if (ctx_.Done()) {
      packet->Drop();
      co_return;
    }
    auto r = co_await ch_.Send(packet, ctx_);
    if (!r) packet->Drop();
  }

  awaitable<void> Process(PacketConnPtr conn, constant::WriteBackProxyPtr wb) override {
    while (!ctx_.Done()) {
      auto next = co_await ch_.Receive(ctx_);
      if (!next) break;
      PacketAdapterPtr packet = std::move(*next);
      if (wb) wb->UpdateWriteBack(packet);
      co_await ProcessPacket(conn, packet);
    }
  }

  void Close() override {
    // Cancel first, so that Send turns new datagrams away, then close and empty the queue, as each
    // queued datagram still needs its Drop. The destructor calls this again after an explicit
    // Close, so every step has to bear repeating.
    cancel_();
    ch_.Close();
    while (auto p = ch_.TryReceive()) (*p)->Drop();
  }

  awaitable<Result<void>> DoSniff(constant::MetadataPtr) override { co_return Ok(); }

 private:
  awaitable<void> ProcessPacket(const PacketConnPtr& conn, const PacketAdapterPtr& packet) {
    DropOnExit drop{packet};
    const auto& md = *packet->Metadata();
    std::optional<AddrPort> target;
    {
      // The lock ends with this block: AddMapping below takes mu_ exclusively, and the lock must
      // not be held across a co_await.
      std::shared_lock lock(mu_);
      if (auto it = origin_to_target_.find(md.String()); it != origin_to_target_.end() && it->second.IsValid()) {
        target = AddrPort(it->second, md.DstPort);
      }
    }
    if (!target) {
      // Works on a copy because md, as the client sent it, is the key for AddMapping; under a
      // changed key the lookup above would miss and the next datagram would be resolved anew.
      auto copy = std::make_shared<constant::Metadata>(md);
      PreHandleMetadata(*copy);
      *copy = copy->Pure();
      if (!copy->Host.empty()) {
        auto r = co_await conn->ResolveUDP(ctx_, copy);
        if (!r) {
          log::Warnln("[UDP] Resolve Ip error: %s", r.error().Message());
          co_return;
        }
      }
      if (!copy->DstIP.IsValid()) {
        log::Warnln("[UDP] Destination ip not valid: %s", copy->GoString());
        co_return;
      }
      AddMapping(md, *copy);
      target = copy->UDPAddr();
    }
    co_await HandleUDPToRemote(*packet, *conn, target);
  }

  Context ctx_;
  CancelFunc cancel_;
  Channel<PacketAdapterPtr> ch_{kSenderQueue};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, IP> origin_to_target_;
  std::unordered_map<IP, IP> target_to_origin_;
};

// Writes the flow's replies to the client until the flow goes idle or fails, then ends it.
awaitable<void> HandleUDPToLocal(constant::WriteBackPtr wb, PacketConnPtr conn, PacketSenderPtr sender,
                                 std::string key, AddrPort flow_dst) {
  for (;;) {
    conn->SetReadDeadline(IdleDeadline());
    auto pk = co_await conn->WaitReadFrom();
    if (!pk) break;
    // Hands the buffer back on each way out of the iteration, after WriteBackTo is done with
    // pk->data. release may be empty.
    struct Release {
      std::function<void()>& f;
      ~Release() {
        if (f) f();
      }
    } release{pk->release};
    AddrPort from;
    if (pk->addr.IsIP()) {
      from = pk->addr.AddrPortValue();
    } else {
      log::Warnln("[UDP] the server sent a reply from %s, which is not a UDP address; using %s instead "
                  "(the server may be implemented wrongly)",
                  pk->addr ? pk->addr.String() : std::string("no address"), flow_dst.String());
      from = flow_dst;
    }
    IP ip = sender->RestoreReadFrom(from.Addr().Unmap()).Unmap();
    auto addr = NetAddr("udp", AddrPort(ip, from.Port()));
    auto w = co_await wb->WriteBackTo(pk->data, addr);
    if (!w) break;
  }
  // The key goes last: until then a datagram of this client still finds the closed sender, which
  // drops it; afterwards the next one starts a new flow.
  sender->Close();
  conn->Close();
  nat_table->RangeForLocalConn(key, [&](const std::string& addr, const PacketConnPtr& local) {
    log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, addr);
    local->Close();
    return true;
  });
  nat_table->Delete(key);
}

struct Flow {
  PacketConnPtr conn;
  constant::WriteBackProxyPtr wb;
};

awaitable<Result<Flow>> DialFlow(PacketSenderPtr sender, PacketAdapterPtr first) {
  auto origin = first->Metadata();
  auto flow = std::make_shared<constant::Metadata>(*origin);
  if (auto r = co_await sender->DoSniff(flow); !r) {
    log::Warnln("[UDP] DoSniff error: %s", r.error().Message());
    co_return r.error();
  }
  PreHandleMetadata(*flow);
  auto resolved = co_await ResolveMetadata(flow);
  if (!resolved || !resolved->proxy) {
    Error err = resolved ? NewError("no outbound") : resolved.error();
    log::Warnln("[UDP] Parse metadata failed: %s", err.Message());
    co_return err;
  }
  ProxyPtr proxy = resolved->proxy;
  RulePtr rule = resolved->rule;
  auto dial = flow;
  // The dial, the mapping and flow_dst use the reduced copy; flow stays whole for the logs and the
  // tracker.
  if ((flow->DNSMode == constant::DNSMode::Mapping || flow->DNSMode == constant::DNSMode::Hosts) &&
      flow->DstIP.IsValid()) {
    dial = std::make_shared<constant::Metadata>(flow->Pure());
  }

  auto [dial_ctx, cancel] = WithTimeout(Context::Background(), internal::kDialTimeout);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  Attempt<PacketConnPtr> attempt = [&](Context ctx) { return proxy->ListenPacketContext(ctx, dial); };
  auto on_error = [&](const Error& err) { internal::LogMetadataErr(*flow, rule, proxy, err); };
  auto pc = co_await Retry<PacketConnPtr>(dial_ctx, attempt, on_error);
  if (!pc) co_return pc.error();

  internal::LogMetadata(*flow, rule, **pc);
  PacketConnPtr tracker = statistic::NewUDPTracker(*pc, statistic::GlobalManager(), flow, rule.get(), 0, 0, true);
  // Has to precede the Spawn below, or the first reply could be written back from the real
  // address. If dial has no address yet, the entry stays invalid and ProcessPacket finds the
  // address on the first datagram.
  sender->AddMapping(*origin, *dial);
  AddrPort flow_dst(dial->DstIP.Unmap(), dial->DstPort);
  auto wb = component::nat::NewWriteBackProxy(first);
  Spawn(HandleUDPToLocal(wb, tracker, sender, first->Key(), flow_dst));
  co_return Flow{tracker, wb};
}

awaitable<void> RunFlow(PacketSenderPtr sender, PacketAdapterPtr first) {
  std::string key = first->Key();
  auto flow = co_await DialFlow(sender, std::move(first));
  if (!flow) {
    // Closing drops what queued up during the dial; deleting the key lets the client's next
    // datagram dial again.
    sender->Close();
    nat_table->Delete(key);
    co_return;
  }
  co_await sender->Process(flow->conn, flow->wb);
}

awaitable<void> HandleUDPConn(PacketAdapterPtr packet) {
  auto md = packet->Metadata();
  if (!IsHandle(md->Type)) {
    packet->Drop();
    co_return;
  }
  if (!md->Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: %s", md->GoString());
    co_return;
  }
  FixMetadata(*md);
  // A trial run on a copy: the datagram keeps the destination the client used, which the sender
  // needs as origin for its maps.
  constant::Metadata probe = *md;
  if (auto pre = PreHandleMetadata(probe); !pre) {
    packet->Drop();
    log::Debugln("[Metadata PreHandle] error: %s", pre.error().Message());
    co_return;
  }
  auto maker = [&]() -> PacketSenderPtr {
    PacketSenderPtr sender = std::make_shared<packetSender>();
    if (auto d = internal::ActiveSniffer()) sender = d->UDPSniff(packet, sender);
    return sender;
  };
  auto [sender, loaded] = nat_table->GetOrCreate(packet->Key(), maker);
  // A flow gets one RunFlow, from the call that created the entry. The dial runs in its own task,
  // so the worker is free to queue more datagrams meanwhile. The first datagram is queued like the
  // others, so RunFlow must not drop it itself.
  if (!loaded) Spawn(RunFlow(sender, packet));
  co_await sender->Send(packet);
}

awaitable<void> ProcessUDP(Channel<PacketAdapterPtr>* queue) {
  for (;;) {
    auto next = co_await queue->Receive();
    if (!next) co_return;
    co_await HandleUDPConn(std::move(*next));
  }
}

void InitUDP() {
  std::call_once(workers_once, [] {
    auto* w = new Workers();  // lives as long as the process
    const size_t n = UDPWorkerCount(std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; i++) {
      w->queues.push_back(std::make_unique<Channel<PacketAdapterPtr>>(kWorkerQueue));
      Spawn(ProcessUDP(w->queues.back().get()));
    }
    workers = w;
  });
}

}  // namespace

namespace internal {
void SetUDPIdleTimeout(SteadyClock::duration d) { udp_timeout.store(d.count()); }
}  // namespace internal

// hardware_concurrency may return 0 when the count is unknown; the floor of 4 also keeps the
// modulus in HandleUDPPacket above zero.
size_t UDPWorkerCount(unsigned processors) { return std::max<size_t>(4, processors); }

std::shared_ptr<component::nat::Table> NatTable() { return nat_table; }

void HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr metadata) {
  InitUDP();
  auto adapter = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  // The same key yields the same queue and so one worker, which keeps a client's datagrams in
  // order. With 64 already queued, the new one is dropped rather than the caller held up.
  const auto& q = workers->queues[common::utils::MapHash(adapter->Key()) % workers->queues.size()];
  if (!q->TrySend(adapter)) adapter->Drop();
}

}  // namespace engine::tunnel
