// Choosing the outbound of a record: special proxy, mode, or the rule walk with Pass, Rematch
// and sub-rule lists; lookups the rules ask for are made lazily, at most once per record.

#include <algorithm>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/rule_index.h"

namespace engine::tunnel {

using constant::AdapterType;

namespace {

// The per-call state behind the rules' callbacks. A synchronous rule cannot wait for a DNS or
// process lookup on the loop, so the callback notes the request; the walk then makes the
// lookup and asks the same rule again, which now sees the filled record.
struct LazyLookups {
  // Set when a lookup is attempted, not when it succeeds, so a failed name is not looked up again
  // for this record.
  bool resolved = false;
  // True while the record's one process lookup is still to be made; false from the start for INNER
  // records.
  bool process_pending = false;
  // The two want flags are raised by the callbacks during a match and lowered by the lookup
  // functions, which is what ends the retry loop in Match.
  bool want_resolve = false;
  bool want_process = false;
};

std::string NetworkText(constant::NetWork n) {
  switch (n) {
    case constant::NetWork::TCP:
      return "tcp";
    case constant::NetWork::UDP:
      return "udp";
    case constant::NetWork::ALLNet:
      return "all";
  }
  return "invalid";
}

awaitable<void> DoResolve(MetadataPtr m, LazyLookups* l) {
  // Lowered before any early return, or the caller's loop would keep asking.
  l->want_resolve = false;
  if (l->resolved || m->Host.empty() || m->DstIP.IsValid()) co_return;
  l->resolved = true;
  auto hook = internal::ResolveHook();
  // This error stands, and is logged, when no resolver hook is installed.
  Result<IP> ip = NewError("couldn't find ip");
  if (hook) ip = co_await (*hook)(m->Host);
  if (!ip) {
    log::Debugln("[DNS] resolve %s error: %s", m->Host, ip.error().Message());
    co_return;
  }
  log::Debugln("[DNS] %s --> %s", m->Host, ip->String());
  m->DstIP = *ip;
}

awaitable<void> DoFindProcess(MetadataPtr m, LazyLookups* l) {
  l->want_process = false;
  if (!l->process_pending) co_return;
  l->process_pending = false;
  auto network = NetworkText(m->NetWork);
  IP src = m->SrcIP;
  uint16_t port = m->SrcPort;
  // Captures by reference are valid because the locals live in this coroutine's frame, which stays
  // suspended until the blocking call is done. The lookup works on copies, not on the record.
  auto find = [&] { return internal::FindProcess(network, src, port); };
  auto owner = co_await RunBlocking(find);
  if (!owner) {
    log::Debugln("[Process] find process error for %s: %v", m->String(), owner.error().Message());
    co_return;
  }
  m->ProcessPath = owner->path;
  m->Process = component::process::BaseName(owner->path);
  m->Uid = owner->uid;
  // A package name, where one is found, replaces the file name; ProcessPath keeps the full path.
  if (auto pkg = component::process::FindPackageName(*m)) m->Process = *pkg;
}

// Follows the named proxy through its current members until a PassRule turns up. The cap of 64
// steps ends a chain that loops, and an unknown name counts as no match.
bool CheckPassRule(const ProxyTable& proxies, const constant::Metadata& m, const std::string& name) {
  auto it = proxies.find(name);
  if (it == proxies.end()) return false;
  ProxyPtr p = it->second;
  for (int depth = 0; p && depth < 64; depth++) {
    if (p->Type() == AdapterType::PassRule) return true;
    p = p->Unwrap(m, false);
  }
  return false;
}

// Refers into a Tables object and must not outlive it; Match holds the shared pointer for that
// reason. A null index means every rule is asked one by one.
struct RuleList {
  const std::vector<RulePtr>& rules;
  const internal::RuleIndex* index;
};

// A sub-rule name that is not in the table falls back to the default rules.
RuleList GetRules(const Tables& t, const constant::Metadata& m) {
  if (t.sub_rules) {
    if (auto it = t.sub_rules->find(m.SpecialRules); it != t.sub_rules->end()) {
      log::Debugln("[Rule] use %s rules", m.SpecialRules);
      auto idx = t.sub_index.find(m.SpecialRules);
      return {it->second, idx == t.sub_index.end() ? nullptr : idx->second.get()};
    }
  }
  log::Debugln("[Rule] use default rules");
  return {*t.rules, t.index.get()};
}

ProxyPtr Lookup(const ProxyTable& proxies, const std::string& name) {
  auto it = proxies.find(name);
  return it == proxies.end() ? nullptr : it->second;
}

// Each turn of the outer loop walks one rule list from its start. The walk ends with an outbound,
// with the fallback, or with a Rematch proxy, which may change the record and so start another
// turn.
awaitable<Result<Resolved>> Match(std::shared_ptr<const Tables> tables, MetadataPtr m,
                                  constant::RuleMatchHelper helper, LazyLookups* lazy) {
  std::vector<std::string> visited;
  const ProxyTable& proxies = *tables->proxies;
  for (;;) {
    ProxyPtr rematch;
    RulePtr rematch_rule;
    // Chosen anew on each turn, since a rematch may have set another sub-rule list in the record.
    const RuleList list = GetRules(*tables, *m);
    for (size_t i = 0; i < list.rules.size(); i++) {
      RulePtr rule;
      constant::MatchResult r;
      if (const auto* run = list.index ? list.index->RunAt(i) : nullptr) {
        // Inside an indexed run: jump to the first rule that matches, counting the rest.
        auto o = list.index->Find(*run, i, *m, helper, lazy->resolved);
        // The search stopped at a rule that needs the address. The rules before it are accounted
        // for, i moves up to it, and the search resumes there after the lookup instead of starting
        // the run again.
        while (o.step == internal::RuleIndex::Step::kResolve) {
          list.index->Account(*run, i, o.pos);
          i = o.pos;
          co_await DoResolve(m, lazy);
          o = list.index->Find(*run, i, *m, helper, lazy->resolved);
        }
        list.index->Account(*run, i, o.pos);
        if (o.step == internal::RuleIndex::Step::kNone) {
          // The loop's own increment must land on o.pos: if that is 40, i becomes 39 and the walk
          // goes on at 40.
          i = o.pos - 1;
          continue;
        }
        i = o.pos;
        rule = list.rules[i];
        r = {true, rule->Adapter()};
      } else {
        rule = list.rules[i];
        r = rule->Match(*m, helper);
        // A rule may ask for one lookup and, once that is filled in, for the other. Each can be
        // requested only once per record, so this ends after at most two rounds.
        while (lazy->want_resolve || lazy->want_process) {
          if (lazy->want_resolve) co_await DoResolve(m, lazy);
          if (lazy->want_process) co_await DoFindProcess(m, lazy);
          r = rule->Match(*m, helper);
        }
      }
      if (!r.matched) continue;
      ProxyPtr found = Lookup(proxies, r.adapter);
      // A rule naming an outbound that is not in the table is passed over as if it had not
      // matched.
      if (!found) continue;
      bool pass = false;
      // Pass or Rematch may sit behind groups, so the chain of current members is followed and the
      // first of the two decides.
      for (ProxyPtr cur = found; cur;) {
        if (cur->Type() == AdapterType::Pass) {
          log::Debugln("%s match Pass rule", cur->Name());
          pass = true;
          break;
        }
        if (cur->Type() == AdapterType::Rematch) {
          log::Debugln("%s match Rematch rule", cur->Name());
          rematch = cur;
          break;
        }
        cur = cur->Unwrap(*m, false);
      }
      if (pass) continue;
      if (rematch) {
        // Kept so that the error exits below can still report which rule led to the rematch.
        rematch_rule = rule;
        break;
      }
      // The test is on the outbound the rule named, not on the member it unwraps to; the walk then
      // tries later rules.
      if (m->NetWork == constant::NetWork::UDP && !found->SupportUDP()) {
        log::Debugln("%s UDP is not supported", found->Name());
        continue;
      }
      co_return Resolved{found, rule};
    }
    // The null rule tells LogMetadata that nothing matched.
    if (!rematch) co_return Resolved{Lookup(proxies, "DIRECT"), nullptr};

    const std::string n = rematch->Name();
    // Each rematch proxy may act once per record. If A leads to B and B back to A, the second
    // arrival at A ends the walk.
    if (std::find(visited.begin(), visited.end(), n) != visited.end()) {
      log::Warnln("[Rule] rematch cycle detected on %s", n);
      co_return Resolved{rematch, rematch_rule};
    }
    visited.push_back(n);
    // Dialed for its effect on the record, not for traffic, so the connection is closed at once.
    auto conn = co_await rematch->DialContext(Context::Background(), m);
    if (!conn) {
      log::Warnln("[Rule] rematch proxy %s failed to update metadata: %s", n, conn.error().Message());
      co_return Resolved{rematch, rematch_rule};
    }
    if (*conn) (*conn)->Close();
    log::Debugln("[Rule] rematch proxy %s update metadata to rematch-name=%q sub-rule=%q", n, m->RematchName,
                 m->SpecialRules);
  }
}

}  // namespace

// A proxy fixed in the record wins over the mode, and the mode over the rules. One table snapshot
// serves the whole call, so a reload meanwhile cannot mix old rules with new proxies.
awaitable<Result<Resolved>> ResolveMetadata(MetadataPtr m) {
  auto tables = CurrentTables();
  const ProxyTable& proxies = *tables->proxies;
  if (!m->SpecialProxy.empty()) {
    auto p = Lookup(proxies, m->SpecialProxy);
    if (!p) co_return Errorf("proxy %s not found", m->SpecialProxy);
    co_return Resolved{p, nullptr};
  }
  auto lazy = std::make_shared<LazyLookups>();
  lazy->process_pending = m->Type != constant::Type::INNER;

  constant::RuleMatchHelper helper;
  // Same conditions as in DoResolve, so each request leads to a real attempt. The raw pointer is
  // valid because this coroutine holds m while the helper is in use.
  helper.ResolveIP = [lazy, raw = m.get()] {
    if (!lazy->resolved && !raw->Host.empty() && !raw->DstIP.IsValid()) lazy->want_resolve = true;
  };
  auto find = [lazy] {
    if (lazy->process_pending) lazy->want_process = true;
  };
  helper.CheckPassRule = [tables, raw = m.get()](const std::string& name) {
    return CheckPassRule(*tables->proxies, *raw, name);
  };
  // kAlways looks the process up before the mode is considered, so even Global and Direct records
  // get it. kOff leaves the callback unset, and otherwise the lookup waits until a rule asks.
  switch (FindProcessMode().Raw()) {
    case component::process::FindProcessMode::kAlways:
      lazy->want_process = true;
      co_await DoFindProcess(m, lazy.get());
      break;
    case component::process::FindProcessMode::kOff:
      break;
    default:
      helper.FindProcess = find;
  }
  switch (Mode().Raw()) {
    case TunnelMode::Global:
      co_return Resolved{Lookup(proxies, "GLOBAL"), nullptr};
    case TunnelMode::Direct:
      co_return Resolved{Lookup(proxies, "DIRECT"), nullptr};
    default:
      co_return co_await Match(tables, m, helper, lazy.get());
  }
}

namespace internal {

// Only the two ends of a longer chain are shown: {"a", "b", "c"} becomes "c[a]".
std::string ChainText(const constant::Chain& c) {
  if (c.empty()) return "";
  if (c.size() == 1) return c.front();
  return Sprintf("%s[%s]", c.back(), c.front());
}

// The arithmetic holds for lowercase ASCII letters only, and NetworkText returns nothing else.
std::string UpperNetwork(constant::NetWork n) {
  auto s = NetworkText(n);
  for (auto& ch : s) ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

void LogMetadata(const constant::Metadata& m, const RulePtr& rule, const constant::Connection& conn) {
  const auto n = UpperNetwork(m.NetWork);
  const auto s = m.SourceDetail();
  const auto d = m.RemoteAddress();
  const auto c = ChainText(conn.Chains());
  // Tested first because such a record has no rule and would otherwise be logged by mode or as
  // unmatched.
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", n, s, d, c);
  } else if (rule) {
    auto payload = rule->Payload();
    std::string text(constant::ToString(rule->RuleType()));
    if (!payload.empty()) text = Sprintf("%s(%s)", text, payload);
    log::Infoln("[%s] %s --> %s match %s using %s", n, s, d, text, c);
  } else if (Mode() == TunnelMode::Global) {
    log::Infoln("[%s] %s --> %s using GLOBAL", n, s, d);
  } else if (Mode() == TunnelMode::Direct) {
    log::Infoln("[%s] %s --> %s using DIRECT", n, s, d);
  } else {
    log::Infoln("[%s] %s --> %s doesn't match any rule using %s", n, s, d, c);
  }
}

void LogMetadataErr(const constant::Metadata& m, const RulePtr& rule, const ProxyPtr& proxy, const Error& err) {
  const auto n = UpperNetwork(m.NetWork);
  // A null proxy is accepted and logged with an empty name.
  const std::string p = proxy ? proxy->Name() : "";
  if (rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", n, p, constant::ToString(rule->RuleType()),
                rule->Payload(), m.SourceDetail(), m.RemoteAddress(), err.Message());
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", n, p, m.SourceDetail(), m.RemoteAddress(), err.Message());
  }
}

}  // namespace internal
}  // namespace engine::tunnel
