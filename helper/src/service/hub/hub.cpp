/*
 * Routes the helper's API requests and decides whether a core may start. Handle refuses anything
 * with an Origin header, then tries the route table and returns either a handler's reply or the
 * strongest refusal met. Start and Stop take the core slot's lock in the shared HubState, while
 * Logs reads the ring that the started core's error reader fills. A start that is turned down
 * after routing still has status 200: the body carries the reason, and an empty body means
 * success.
 */
#include "helper/src/service/hub/hub.h"

#include <unistd.h>

#include <array>
#include <charconv>

#include "core/engine/common/peer/peer.h"
#include "helper/src/service/hub/core_process.h"

namespace zup::helper {
namespace {

constexpr std::string_view kMethodNotAllowed = "HTTP method not allowed";
constexpr std::string_view kUnsupportedType = "The request's content-type is not supported";
constexpr std::string_view kForbiddenOrigin = "Requests from web pages are not accepted";
constexpr std::string_view kRefusalHead = "The SHA256 hash of the program requesting execution is: ";
constexpr std::string_view kRefusalMiddle =
    ". The helper program only allows execution of applications with the SHA256 hash: ";

enum class Handler { kPing, kStart, kStop, kLogs };

struct RouteEntry {
  std::string_view method;
  std::string_view segment;
  Handler handler;
};

// hub_routes, tried in this order.
constexpr std::array<RouteEntry, 4> hub_routes{{
    {"GET", "ping", Handler::kPing},
    {"POST", "start", Handler::kStart},
    {"POST", "stop", Handler::kStop},
    {"GET", "logs", Handler::kLogs},
}};

// The text after the leading "/" up to the next "/" or the end of the path; the query
// and later segments are not looked at, nothing is decoded.
std::optional<std::string_view> FirstSegment(std::string_view target) {
  // "/ping?x=1" and "/ping/more" both give "ping", and "/" gives an empty segment. A target such
  // as "*" gives no segment, which equals no route.
  if (target.empty() || target.front() != '/') return std::nullopt;
  target.remove_prefix(1);
  return target.substr(0, target.find_first_of("/?#"));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Application/JSON; charset=utf-8" passes: parameters are cut off at the semicolon and case is
// ignored. One control or non-ASCII byte anywhere, parameters included, rejects the whole value.
bool IsJsonContentType(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  auto mime = Trim(value.substr(0, value.find(';')));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  return EqualsNoCase(Trim(mime.substr(0, slash)), "application") && EqualsNoCase(Trim(mime.substr(slash + 1)), "json");
}

Reply Text(unsigned status, std::string body) { return Reply{status, kTextPlainUtf8, std::move(body)}; }

// A route's refusal; not-found gives way to any other, 405 to any but not-found, and
// of two others the higher status wins.
struct Refusal {
  enum Kind { kNotFound, kMethod, kOther } kind;
  Reply reply;
};

// True only when a is strictly stronger, so among equals the refusal found first stays.
bool Beats(const Refusal& a, const Refusal& b) {
  if (a.kind == Refusal::kNotFound) return false;
  if (b.kind == Refusal::kNotFound) return true;
  if (a.kind == Refusal::kMethod) return false;
  if (b.kind == Refusal::kMethod) return true;
  return a.reply.status > b.reply.status;
}

}  // namespace

// Upper-case digits are refused because Start compares digests as plain text against the
// lower-case output of the hash.
bool IsDigestText(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Every POST carries a JSON content type, which a page can send to another origin only
// after a preflight that the helper never grants.
static std::optional<Reply> JsonContentRefusal(const Request& req) {
  // A missing header is refused like a wrong one.
  if (!req.content_type || !IsJsonContentType(*req.content_type)) return Text(415, std::string(kUnsupportedType));
  return std::nullopt;
}

// Empty when the core may connect to the port named by arg, otherwise the refusal text. The port
// must have a loopback listener that belongs to owner.
std::string DialBackRefusal(std::string_view arg, uid_t owner) {
  const std::string refusal = "The port the core is to dial back is not a loopback listener of the helper's user: " +
                              std::string(arg) + ".";
  unsigned port = 0;
  const char* end = arg.data() + arg.size();
  // The first digit rules out "0", "080" and "+80", so each port has one accepted spelling. Five
  // digits reach at most 99999, which fits; 70000 is then stopped by the range test below, and
  // "80a" by the test that all of the text was used.
  if (arg.empty() || arg.size() > 5 || arg.front() < '1' || arg.front() > '9') return refusal;
  auto [ptr, ec] = std::from_chars(arg.data(), end, port);
  if (ec != std::errc() || ptr != end || port > 65535) return refusal;
  auto listener = engine::peer::findLoopbackListener(static_cast<std::uint16_t>(port));
  if (!listener || listener->uid != owner) return refusal;
  return {};
}

// Takes the uid from the text if it is a whole decimal number, else that of the running process;
// "1000" gives 1000, while "", "12x" and a null pointer fall back.
uid_t InstallingUser(const char* pkexec_uid) {
  if (pkexec_uid != nullptr) {
    std::string_view text(pkexec_uid);
    unsigned long uid = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // The largest uid_t value is excluded because system calls use it to mean "no user".
    if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size() && uid < static_cast<uid_t>(-1)) {
      return static_cast<uid_t>(uid);
    }
  }
  return ::getuid();
}

// Returns the refusal, or nothing after filling *out, which is left untouched on refusal. The
// content type is judged first, so a wrong type gives 415 even when the body is broken too.
std::optional<Reply> start_params_body(const Request& req, StartParams* out) {
  if (auto refusal = JsonContentRefusal(req)) return refusal;
  if (req.body_error) return Text(400, "Request body read error: " + *req.body_error);
  auto params = ParseStartParams(req.body);
  if (!params) return Text(400, "Request body deserialize error: " + params.error().Message());
  *out = std::move(*params);
  return std::nullopt;
}

// Without an owner the process's real user is taken, and without a state the one from
// HubState::Process().
Hub::Hub(std::string allowed_digest, std::shared_ptr<HubState> state, std::optional<uid_t> owner)
    : digest_(std::move(allowed_digest)),
      owner_(owner ? *owner : ::getuid()),
      state_(state ? std::move(state) : HubState::Process()) {}

Reply Hub::Handle(const Request& req) {
  // Browsers name the page behind every cross-origin request; the client never sends one.
  if (req.origin) return Text(403, std::string(kForbiddenOrigin));
  // Compared as an optional below, so a target without a segment simply differs from each route.
  const auto segment = FirstSegment(req.target);
  std::optional<Refusal> best;
  auto refuse = [&](Refusal r) {
    if (!best || Beats(r, *best)) best = std::move(r);
  };
  for (const auto& route : hub_routes) {
    // The method is compared before the path. POST /ping meets 405, 404, 404, 405 and answers 405;
    // POST /start with a wrong content type answers 415, which beats the 405 and 404 of the other
    // entries. An unknown path also answers 405, because each method fails at least two entries.
    if (req.method != route.method) {
      refuse({Refusal::kMethod, Text(405, std::string(kMethodNotAllowed))});
      continue;
    }
    if (segment != route.segment) {
      refuse({Refusal::kNotFound, Text(404, "Not Found")});
      continue;
    }
    switch (route.handler) {
      case Handler::kPing: return Ping();
      case Handler::kStop:
        if (auto refusal = JsonContentRefusal(req)) {
          refuse({Refusal::kOther, std::move(*refusal)});
          continue;
        }
        return Stop();
      case Handler::kLogs: return Logs();
      case Handler::kStart: {
        StartParams params;
        if (auto refusal = start_params_body(req, &params)) {
          refuse({Refusal::kOther, std::move(*refusal)});
          continue;
        }
        return Start(params);
      }
    }
  }
  // best is set here: the table is not empty, and an entry that does not return records a refusal.
  return std::move(best->reply);
}

// The reply tells a client which digest this helper accepts.
Reply Hub::Ping() const { return Text(200, digest_); }

Reply Hub::Start(const StartParams& params) {
  // The slot is held from the check to the spawn, so two requests never both pass the
  // check and start two cores, and the checked file is the one that starts.
  auto& slot = state_->core_slot;
  auto lock = slot.Lock();
  CoreFile file = OpenCoreFile(params.path);
  // The empty test matters on its own: an unreadable file must not match even if the allowed
  // digest were empty.
  if (file.digest().empty() || file.digest() != digest_) {
    return Text(200, std::string(kRefusalHead) + file.digest() + std::string(kRefusalMiddle) + digest_ + ".");
  }
  if (auto refusal = CheckCoreFilePlace(file, params.path); !refusal.empty()) return Text(200, std::move(refusal));
  if (auto refusal = DialBackRefusal(params.arg, owner_); !refusal.empty()) return Text(200, std::move(refusal));
  // Comes after the last check, so a refused request leaves the slot as it was. From here on a
  // failed spawn no longer does.
  slot.StopLocked();
  auto core = SpawnCore(file, params.path, params.arg);
  if (!core) {
    std::string text = core.error().Message();
    // The failure goes to the log as well as to the caller, so Logs shows it beside the core's own
    // output.
    state_->log_ring->Append(text);
    return Text(200, std::move(text));
  }
  // The pid is recorded under the same lock that covered the spawn, so a Stop arriving meanwhile
  // waits and then finds the new core.
  slot.RecordLocked(core->pid);
  StartStderrReader(core->stderr_fd, state_->log_ring);
  return Text(200, "");
}

// The empty text becomes the body of Stop's reply, meaning success as in Start.
std::string Hub::stop_core() {
  auto lock = state_->core_slot.Lock();
  state_->core_slot.StopLocked();
  return {};
}

Reply Hub::Stop() { return Text(200, stop_core()); }

Reply Hub::Logs() const { return Reply{200, kTextPlain, state_->log_ring->Joined()}; }

}  // namespace zup::helper
