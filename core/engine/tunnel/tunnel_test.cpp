/*
 * Drives the tunnel through its public functions, with fake outbounds, in-memory pipes and a
 * loopback echo server in place of a real network. The routing checks install tables, pass a
 * record to ResolveMetadata and compare the outbound that comes back. The stream checks give one
 * pipe end to HandleTCPConn in a spawned task, talk on the other end, close it and wait for the
 * task before they read the counters. Tables, mode, status, sniffer, hosts and hooks are shared by
 * the whole process, so a case sets the state it needs, and leftovers can reach later cases.
 */
#include "core/engine/tunnel/tunnel.h"

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/sniffer/dispatcher.h"
#include "core/engine/tunnel/statistic/manager.h"
#include "core/engine/tunnel/testing_test.h"

namespace engine::tunnel {
namespace {

// UnmarshalText accepts "Rule" with a capital although String gives "rule". FromRaw stores any
// integer unchecked, so 7 survives as a value and shows only as "Unknown" in text.
TEST_F(TunnelTest, ModeTexts) {
  TunnelMode m;
  EXPECT_TRUE(m.UnmarshalText("Rule").has_value());
  EXPECT_EQ(m, TunnelMode::Rule);
  EXPECT_EQ(m.UnmarshalText("auto").error().Message(), "invalid mode");
  EXPECT_EQ(TunnelMode::FromRaw(7).String(), "Unknown");
  EXPECT_EQ(ToString(TunnelStatus::Inner), "inner");
}

// Rules are tried from the top, and a match does not always end the walk: a Pass outbound, a group
// now selecting one, an unknown outbound name or an outbound without UDP for a UDP record sends
// the walk on to the next rule.
TEST_F(TunnelTest, MatchPassRematchSubRules) {
  auto direct = P("DIRECT"), global = P("GLOBAL"), pass = P("PASS", AdapterType::Pass), a = P("A"), b = P("B");
  auto group = P("G", AdapterType::Selector);
  group->member = pass;  // a group that currently selects a Pass outbound
  auto no_udp = P("NoUDP");
  no_udp->udp = false;
  auto rm = P("RM", AdapterType::Rematch);
  // Choosing RM starts the rules again under this name. For rm.test the second pass then meets
  // REMATCH-NAME,second at the top and ends at B.
  rm->rematch_name = "second";
  auto sub = std::make_shared<rules::common::SubRuleTable>();
  (*sub)["s1"] = Rules({"DOMAIN-SUFFIX,sub.test,B"});
  // Order matters here. The REMATCH-NAME rule stands first so that a second pass meets it before
  // the rule that led to RM, and the broad suffix rule stands last to catch whatever the earlier
  // rules passed over.
  Install({direct, global, pass, a, b, group, no_udp, rm},
          {"REMATCH-NAME,second,B", "DOMAIN,pass.test,PASS", "DOMAIN,group.test,G", "DOMAIN,missing.test,Nowhere", "NETWORK,UDP,NoUDP",
           "DOMAIN,rm.test,RM", "DOMAIN,cycle.test,RM", "DOMAIN-SUFFIX,test,A"},
          sub);
  struct Case {
    std::string host;
    constant::NetWork net;
    std::string special_rules;
    std::string want;
    std::string rule_payload;
  };
  // other.org matches no rule and falls back to DIRECT. a.sub.test would get A from the main list,
  // so B shows that the list named s1 was used instead.
  const Case cases[] = {
      {"pass.test", constant::NetWork::TCP, "", "A", "test"},
      {"group.test", constant::NetWork::TCP, "", "A", "test"},
      {"missing.test", constant::NetWork::TCP, "", "A", "test"},
      {"x.test", constant::NetWork::UDP, "", "A", "test"},  // NoUDP passed over for UDP
      {"rm.test", constant::NetWork::TCP, "", "B", "second"},
      {"a.sub.test", constant::NetWork::TCP, "s1", "B", "sub.test"},
      {"other.org", constant::NetWork::TCP, "", "DIRECT", ""},
  };
  for (const auto& c : cases) {
    auto m = Meta(c.host, c.net);
    m->SpecialRules = c.special_rules;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await ResolveMetadata(m);
      EXPECT_TRUE(r.has_value());
      // EXPECT only records a failure, and gtest's ASSERT macros use a plain return, which a
      // coroutine does not allow. The explicit exit keeps the lines below from reading a result
      // that is not there.
      if (!r) co_return;
      EXPECT_EQ(r->proxy->Name(), c.want) << c.host;
      // The fallback to DIRECT may come without a rule, so the pointer is tested before its
      // payload is read.
      EXPECT_EQ(r->rule ? r->rule->Payload() : "", c.rule_payload) << c.host;
    })) << c.host;
  }
  // A Rematch outbound met again in the second pass ends the walk with itself.
  rm->rematch_name = "none";
  // With the name now "none", the second pass skips the REMATCH-NAME rule and reaches the
  // cycle.test rule again. RM itself is returned rather than a third pass being started.
  auto m = Meta("cycle.test");
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto r = co_await ResolveMetadata(m);
    EXPECT_EQ(r->proxy->Name(), "RM");
  }));

  // a.test would match the suffix rule and get A, so GLOBAL here and DIRECT below show that these
  // modes do not consult the rules.
  SetMode(TunnelMode::Global);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_EQ((co_await ResolveMetadata(Meta("a.test")))->proxy->Name(), "GLOBAL"); }));
  SetMode(TunnelMode::Direct);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_EQ((co_await ResolveMetadata(Meta("a.test")))->proxy->Name(), "DIRECT"); }));
  // The mode is still Direct at this point, so the error shows that a special proxy is looked at
  // before the mode, and that an unknown name fails rather than falling back.
  auto sp = Meta("a.test");
  sp->SpecialProxy = "nope";
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_EQ((co_await ResolveMetadata(sp)).error().Message(), "proxy nope not found");
  }));
}

// Costly facts about a record are fetched when a rule first needs them and then reused by later
// rules, including the fact that a lookup failed.
TEST_F(TunnelTest, LazyLookupsOncePerRecord) {
  auto direct = P("DIRECT"), a = P("A"), b = P("B");
  // Two address rules stand in a row so that a failed lookup meets a second rule that needs the
  // same answer. The process rule comes after them, so a record settled by address does not reach
  // it.
  Install({direct, a, b}, {"IP-CIDR,10.0.0.0/8,A", "IP-CIDR,11.0.0.0/8,A", "PROCESS-NAME,tool,B", "MATCH,DIRECT"});
  int lookups = 0, finds = 0;
  SetResolveHook([&](std::string host) -> awaitable<Result<IP>> {
    lookups++;
    if (host == "ten.test") co_return IP::MustParse("10.1.1.1");
    co_return NewError("couldn't find ip");
  });
  SetFindProcessHook([&](std::string network, IP, uint16_t) -> Result<component::process::ProcessOwner> {
    finds++;
    EXPECT_EQ(network, "tcp");
    return component::process::ProcessOwner{1000, "/usr/bin/tool"};
  });
  SetFindProcessMode(component::process::FindProcessMode::kStrict);
  struct Case {
    std::string host;
    std::string want;
    int lookups, finds;
  };
  const Case cases[] = {{"ten.test", "A", 1, 0}, {"fail.test", "B", 1, 1}};
  for (const auto& c : cases) {
    lookups = finds = 0;
    auto m = Meta(c.host);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await ResolveMetadata(m);
      EXPECT_EQ(r->proxy->Name(), c.want) << c.host;
    }));
    EXPECT_EQ(lookups, c.lookups) << c.host;
    EXPECT_EQ(finds, c.finds) << c.host;
  }
  auto m = Meta("fail.test");
  m->Type = constant::Type::INNER;  // the engine's own connections are never attributed
  finds = 0;
  // Even in this mode an INNER record triggers no search, so the process rule cannot match and
  // MATCH,DIRECT decides.
  SetFindProcessMode(component::process::FindProcessMode::kAlways);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_EQ((co_await ResolveMetadata(m))->proxy->Name(), "DIRECT"); }));
  EXPECT_EQ(finds, 0);
  // A new record that is not INNER goes through the same tables and is attributed. Its Process is
  // the last part of the path /usr/bin/tool, and its Uid is the one the hook returned.
  auto m2 = Meta("fail.test");
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_EQ((co_await ResolveMetadata(m2))->proxy->Name(), "B"); }));
  EXPECT_EQ(m2->Process, "tool");
  EXPECT_EQ(m2->Uid, 1000u);
}

// Parameters, not lambda captures: the coroutine outlives the expression that starts it.
awaitable<void> Serve(std::shared_ptr<engine::Conn> in, constant::MetadataPtr m, WaitGroup* done) {
  co_await HandleTCPConn(std::move(in), std::move(m));
  // Signalled only after HandleTCPConn has returned, so a waiter knows that the relay is over and
  // the stream closed. The WaitGroup is borrowed and must outlive this task, which is why the
  // callers wait on it before leaving its scope.
  done->Done();
}

awaitable<void> EchoConn(TCPConnPtr c) {
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await c->Read(buf);
    // A failed read and a read of zero bytes both count as the end of the stream.
    if (!n || *n == 0) break;
    if (!co_await c->Write(std::span<const uint8_t>(buf, *n))) break;
  }
  c->Close();
}

// A loopback echo server for the TCP path.
awaitable<void> EchoServe(std::shared_ptr<TCPListener> ln) {
  for (;;) {
    auto c = co_await ln->Accept();
    // Closing the listener makes Accept fail, and that is how the tests end this loop.
    if (!c) co_return;
    Spawn(EchoConn(*c));
  }
}

struct Echo {
  std::shared_ptr<TCPListener> ln;
  std::string addr;
  // The listener pointer is copied into the coroutine, so a running server keeps its own listener
  // even after a test puts a new one into ln.
  awaitable<void> Serve() { return EchoServe(ln); }
};

TEST_F(TunnelTest, TCPPathModesAndStatus) {
  Echo echo;
  echo.ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  echo.addr = echo.ln->Addr().String();
  auto direct = P("DIRECT"), global = P("GLOBAL"), a = P("A");
  // All outbounds lead to the same server, so the echo proves that the path works while the dial
  // counters tell which outbound was chosen.
  for (auto& p : {direct, global, a}) p->target = echo.addr;
  Install({direct, global, a}, {"DOMAIN,a.test,A"});
  struct Case {
    TunnelMode mode;
    TunnelStatus status;
    constant::Type type;
    std::shared_ptr<FakeProxy> want;  // none: the client is closed at once
  };
  // The status is checked before any dial: Suspend refuses even INNER records, while Inner admits
  // INNER records and refuses those from SOCKS5. The mode matters only once a stream is admitted.
  const Case cases[] = {
      {TunnelMode::Rule, TunnelStatus::Running, constant::Type::SOCKS5, a},
      {TunnelMode::Global, TunnelStatus::Running, constant::Type::SOCKS5, global},
      {TunnelMode::Direct, TunnelStatus::Running, constant::Type::SOCKS5, direct},
      {TunnelMode::Rule, TunnelStatus::Suspend, constant::Type::INNER, nullptr},
      {TunnelMode::Rule, TunnelStatus::Inner, constant::Type::SOCKS5, nullptr},
      {TunnelMode::Rule, TunnelStatus::Inner, constant::Type::INNER, a},
  };
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Spawn(echo.Serve());
    for (const auto& c : cases) {
      SetMode(c.mode);
      if (c.status == TunnelStatus::Running) OnRunning();
      if (c.status == TunnelStatus::Inner) OnInnerLoading();
      if (c.status == TunnelStatus::Suspend) OnSuspend();
      for (auto& p : {direct, global, a}) p->dials = 0;
      auto [client, inbound] = common::net::deadline::Pipe();
      auto m = Meta("a.test");
      m->Type = c.type;
      WaitGroup done;
      // Counted before the task is spawned, otherwise a Wait could find nothing pending and return
      // early.
      done.Add(1);
      Spawn(Serve(inbound, m, &done));
      const std::string msg = "hello through the tunnel";
      // The result is ignored because in the refused cases the tunnel may already have closed its
      // end.
      co_await client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
      uint8_t buf[64];
      auto n = co_await client->Read(buf);
      if (c.want) {
        EXPECT_TRUE(n.has_value() && *n == msg.size()) << c.want->Name();
        if (n) {
          EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), msg);
        }
        EXPECT_EQ(c.want->dials, 1);
        // The relay is still open here, as the client has not closed, so its tracker must be
        // listed. Exactly one entry also shows that the earlier cases have left the list.
        EXPECT_EQ(statistic::GlobalManager().Snapshot().Connections.size(), 1u);
      } else {
        EXPECT_TRUE(!n.has_value() || *n == 0);
        EXPECT_EQ(direct->dials + global->dials + a->dials, 0);
      }
      // Closing the client ends the relay. Waiting for the task then keeps this connection from
      // being counted in the next case.
      client->Close();
      co_await done.Wait();
    }
    echo.ln->Close();
  }));
  // The last case leaves the process-wide status at Inner, which would refuse ordinary streams in
  // later tests.
  OnRunning();
  EXPECT_EQ(statistic::GlobalManager().Snapshot().Connections.size(), 0u);
}

TEST_F(TunnelTest, RetryAttemptsAndStop) {
  auto stop = NewError("ipv6 disabled");
  RegisterStopRetryError(stop);
  struct Case {
    Error err;
    int attempts;
  };
  // An ordinary error uses up all ten attempts. The registered error is recognised even inside a
  // wrapper and ends the retry after the first.
  const Case cases[] = {{NewError("connect: connection refused"), 10}, {Wrap(stop, "dial"), 1}};
  for (const auto& c : cases) {
    int attempts = 0, errors = 0;
    std::vector<SteadyTime> at;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      // At nominal length the waits are 10, 20, 40, 80, 160, 320 and 640 ms, then three of 1 s,
      // about 4.3 s in all. A much shorter limit would end the context before the tenth attempt.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      auto r = co_await RetryDial(
          ctx,
          [&](Context) -> awaitable<Result<constant::ConnPtr>> {
            attempts++;
            // Each attempt fails at once, so the distance between two of these times is
            // practically the wait alone.
            at.push_back(SteadyClock::now());
            co_return c.err;
          },
          [&](const Error&) { errors++; });
      EXPECT_FALSE(r.has_value());
      cancel();
    }));
    EXPECT_EQ(attempts, c.attempts) << c.err.Message();
    // The callback runs before the stop check, so the error that ends the retry is reported as
    // well.
    EXPECT_EQ(errors, c.attempts);
    // Every wait lasts at least the 10 ms floor and at most the 1 s ceiling.
    for (size_t i = 1; i < at.size(); i++) {
      auto gap = at[i] - at[i - 1];
      EXPECT_GE(gap, 10ms);
      // The extra 100 ms over the ceiling leaves room for scheduling delay.
      EXPECT_LE(gap, 1100ms);
    }
  }
  // A context that ends during a wait ends the retry at once.
  int attempts = 0;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    // The error callback may be empty, since Retry tests it before calling.
    co_await RetryDial(
        ctx,
        [&](Context) -> awaitable<Result<constant::ConnPtr>> {
          attempts++;
          co_return NewError("refused");
        },
        nullptr);
    cancel();
  }));
  // Ten attempts would need nine waits of at least 10 ms, 90 ms together, which cannot fit into
  // the 30 ms the context lasts.
  EXPECT_LT(attempts, 10);
}

TEST_F(TunnelTest, EarlyDataPeek) {
  Echo echo;
  echo.ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  echo.addr = echo.ln->Addr().String();
  auto direct = P("DIRECT");
  direct->target = echo.addr;
  direct->early = true;
  Install({direct}, {});
  struct Case {
    size_t send;
  };
  // The first round has 300 bytes ready for the peek. The second sends nothing, so the peek has to
  // run out before the dial goes on.
  for (const auto& c : {Case{300}, Case{0}}) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Spawn(echo.Serve());
      auto [client, inbound] = common::net::deadline::Pipe();
      auto m = Meta("a.test");
      WaitGroup done;
      done.Add(1);
      Spawn(Serve(inbound, m, &done));
      std::vector<uint8_t> data(c.send, 'x');
      if (c.send > 0) co_await client->Write(data);
      // The first write happens once the peek settles (at once, or after 200 ms of silence).
      auto [wait_ctx, cancel_wait] = WithTimeout(Context::Background(), 3s);
      // The limit of 3 s is far above the 200 ms of the peek, so a write that does not come fails
      // the check instead of hanging the test.
      auto first = co_await direct->first_writes->Receive(wait_ctx);
      cancel_wait();
      EXPECT_TRUE(first.has_value()) << c.send;
      if (first) {
        // The waiting bytes must arrive in one first write, 300 of them. After silence a first
        // write of size 0 is still expected.
        EXPECT_EQ(*first, c.send);
      }
      if (c.send > 0) {
        std::vector<uint8_t> back(c.send);
        size_t got = 0;
        // A stream may deliver the echo in pieces, so reading goes on until all bytes are back or
        // the stream ends.
        while (got < c.send) {
          auto n = co_await client->Read(std::span<uint8_t>(back.data() + got, back.size() - got));
          if (!n || *n == 0) break;
          got += *n;
        }
        EXPECT_EQ(got, c.send);
        // The echo came back, so the tracker exists; its upload starts at the early bytes.
        auto snap = statistic::GlobalManager().Snapshot();
        EXPECT_EQ(snap.Connections.size(), 1u);
        if (!snap.Connections.empty()) {
          // The early bytes must be counted once: 0 would mean they were missed and 600 that they
          // were counted twice.
          EXPECT_EQ(snap.Connections[0]->UploadTotal.load(), int64_t(c.send));
        }
      }
      client->Close();
      co_await done.Wait();
      direct->last.reset();
      // Ends this round's accept loop. The next round needs a new listener, and the outbound's
      // target is set again because the system may choose another port.
      echo.ln->Close();
    }));
    echo.ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
    direct->target = echo.ln->Addr().String();
  }
}

// Puts a fixed name into every record it sees, as a sniffer that found a domain would.
class NamingSniffer final : public SnifferDispatcher {
 public:
  // UpdateSniffer takes the sniffing switch from this flag, so installing the object is enough to
  // turn sniffing on.
  bool Enable() const override { return true; }
  // Leaves the stream unread, so the result does not depend on what the client sends. Returning
  // true tells the tunnel that the record now has a name.
  awaitable<bool> TCPSniff(common::net::BufferedConnPtr, constant::MetadataPtr m) override {
    m->Host = "sniffed.test";
    co_return true;
  }
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr, constant::PacketSenderPtr s) override { return s; }
};

class NoFakeMapper final : public component::resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  std::pair<std::string, bool> FindHostByIP(const IP&) const override { return {"", false}; }
  awaitable<Result<void>> FlushFakeIP() override { co_return Ok(); }
  bool IsFakeIP(const IP& ip) const override { return ip.String().starts_with("198.18."); }
  bool MappingEnabled() const override { return true; }
  awaitable<void> StoreFakePoolState() override { co_return; }
};

// A fake address whose name is forgotten leads nowhere, so without a sniffer the stream is closed
// undialled. A sniffed name rescues it and also lets the DOMAIN rule choose A.
TEST_F(TunnelTest, TCPPreHandleSniffAndHostsDialRecord) {
  namespace res = component::resolver;
  Echo echo;
  echo.ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  auto direct = P("DIRECT"), a = P("A");
  for (auto& p : {direct, a}) p->target = echo.ln->Addr().String();
  Install({direct, a}, {"DOMAIN,sniffed.test,A", "DOMAIN,pinned.test,A"});
  res::SetDefaultHostMapper(std::make_shared<NoFakeMapper>());
  auto trie = std::make_shared<res::DomainTrie<res::HostValue>>();
  // Matching still goes by the name, so the DOMAIN,pinned.test rule applies even though the hosts
  // table supplies the address.
  trie->Insert("pinned.test", *res::NewHostValue({"127.0.0.1"}));
  res::SetDefaultHosts(res::Hosts(trie));
  struct Case {
    std::string name;
    std::string host, dst;
    enum { kNone, kFake, kHTTP } sniffer;
    int want_dials;
    std::string want_dialed_host;  // the host of the record the outbound got
  };
  const Case cases[] = {
      {"forgotten fake address, no sniffer", "", "198.18.0.3", Case::kNone, 0, ""},
      {"forgotten fake address, sniffed", "", "198.18.0.3", Case::kFake, 1, "sniffed.test"},
      {"forgotten fake address, HTTP host sniffed", "", "198.18.0.3", Case::kHTTP, 1, "sniffed.test"},
      {"host pinned by the hosts table", "pinned.test", "", Case::kNone, 1, ""},
  };
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Spawn(echo.Serve());
    for (const auto& c : cases) {
      if (c.sniffer == Case::kHTTP) {
        component::sniffer::Config cfg;
        cfg.Enable = true;
        cfg.ParsePureIp = true;  // the record has only an address
        cfg.Sniffers[component::sniffer::Type::HTTP] = {true, *common::utils::NewUnsignedRanges<uint16_t>("1-65535")};
        InstallDispatcher(component::sniffer::NewDispatcher(cfg).first);
      } else {
        // Passing null removes the dispatcher of an earlier case, so each case runs with just the
        // sniffer it names.
        UpdateSniffer(c.sniffer == Case::kFake ? std::make_shared<NamingSniffer>() : nullptr);
      }
      a->dials = 0;
      a->dialed_hosts.clear();
      auto [client, inbound] = common::net::deadline::Pipe();
      auto m = Meta(c.host);
      if (!c.dst.empty()) m->DstIP = IP::MustParse(c.dst);
      WaitGroup done;
      done.Add(1);
      Spawn(Serve(inbound, m, &done));
      // A real request, because the HTTP sniffer takes the name from the Host header. The same
      // bytes must come back whole, which shows that sniffing consumed none of them.
      const std::string msg = "GET / HTTP/1.1\r\nHost: sniffed.test\r\n\r\n";
      co_await client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
      std::vector<uint8_t> buf(msg.size());
      size_t got = 0;
      while (got < msg.size()) {
        auto n = co_await client->Read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
        if (!n || *n == 0) break;
        got += *n;
      }
      // A complete echo and an expected dial must go together: a refused stream ends the loop
      // early with fewer bytes.
      EXPECT_EQ(got == msg.size(), c.want_dials == 1) << c.name;  // the echo came back whole
      client->Close();
      co_await done.Wait();
      EXPECT_EQ(a->dials, c.want_dials) << c.name;
      if (c.want_dials == 1 && a->dialed_hosts.size() == 1) {
        EXPECT_EQ(a->dialed_hosts[0], c.want_dialed_host) << c.name;
      }
      if (c.host == "pinned.test") {
        EXPECT_EQ(m->Host, "pinned.test");  // the shown record keeps its host
        EXPECT_EQ(m->DNSMode, constant::DNSMode::Hosts);
        EXPECT_EQ(m->DstIP.String(), "127.0.0.1");
      }
    }
    echo.ln->Close();
  }));
  // The sniffer, hosts table and mapper belong to the whole process and would change how later
  // tests route. Removing the dispatcher must also switch sniffing off.
  UpdateSniffer(nullptr);
  EXPECT_FALSE(IsSniffing());
  res::SetDefaultHosts(res::Hosts());
  res::SetDefaultHostMapper(nullptr);
}

// A stream whose protocol can answer a failed dial (a multiplex stream) hears why, before
// the tunnel closes it.
class ReportingConn final : public engine::Conn, public common::net::HandshakeReporter {
 public:
  explicit ReportingConn(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  // Keeps every message in order, so the test can check both the text and that the report came
  // exactly once.
  void HandshakeFailure(const Error& err) override { reported.push_back(err.Message()); }
  std::vector<std::string> reported;

 private:
  ConnPtr c_;
};

TEST_F(TunnelTest, DialFailureReported) {
  auto a = P("A");
  const Error refused = NewError("dial refused for the test");
  // Registering the error makes the retry stop after one dial. Otherwise the back-off would repeat
  // it up to ten times and the count below would not be 1.
  RegisterStopRetryError(refused);
  a->fail = refused;
  Install({a}, {"DOMAIN,a.test,A"});
  // Held outside the coroutine so that the collected reports can be read after it has finished.
  std::shared_ptr<ReportingConn> reporting;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto [client, inbound] = common::net::deadline::Pipe();
    reporting = std::make_shared<ReportingConn>(inbound);
    WaitGroup done;
    done.Add(1);
    Spawn(Serve(reporting, Meta("a.test"), &done));
    uint8_t buf[8];
    auto n = co_await client->Read(buf);
    EXPECT_FALSE(n.has_value()) << "the stream is closed after the report";
    co_await done.Wait();
  }));
  EXPECT_EQ(a->dials, 1);
  // If the coroutine did not get as far as creating the object, this ends the test before the null
  // pointer is used.
  ASSERT_TRUE(reporting);
  EXPECT_EQ(reporting->reported, (std::vector<std::string>{"dial refused for the test"}));
}

}  // namespace
}  // namespace engine::tunnel
