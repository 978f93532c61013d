#include "helper/src/service/hub/hub.h"

#include <array>

#include "helper/src/service/hub/core_process.h"

namespace zup::helper {
namespace {

constexpr std::string_view kMethodNotAllowed = "HTTP method not allowed";
constexpr std::string_view kUnsupportedType = "The request's content-type is not supported";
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
  if (target.empty() || target.front() != '/') return std::nullopt;
  target.remove_prefix(1);
  return target.substr(0, target.find_first_of("/?#"));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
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

bool Beats(const Refusal& a, const Refusal& b) {
  if (a.kind == Refusal::kNotFound) return false;
  if (b.kind == Refusal::kNotFound) return true;
  if (a.kind == Refusal::kMethod) return false;
  if (b.kind == Refusal::kMethod) return true;
  return a.reply.status > b.reply.status;
}

}  // namespace

bool IsDigestText(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<Reply> start_params_body(const Request& req, StartParams* out) {
  if (req.content_type && !IsJsonContentType(*req.content_type)) return Text(415, std::string(kUnsupportedType));
  if (req.body_error) return Text(400, "Request body read error: " + *req.body_error);
  auto params = ParseStartParams(req.body);
  if (!params) return Text(400, "Request body deserialize error: " + params.error().Message());
  *out = std::move(*params);
  return std::nullopt;
}

Hub::Hub(std::string allowed_digest, std::shared_ptr<HubState> state)
    : digest_(std::move(allowed_digest)), state_(state ? std::move(state) : HubState::Process()) {}

Reply Hub::Handle(const Request& req) {
  const auto segment = FirstSegment(req.target);
  std::optional<Refusal> best;
  auto refuse = [&](Refusal r) {
    if (!best || Beats(r, *best)) best = std::move(r);
  };
  for (const auto& route : hub_routes) {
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
      case Handler::kStop: return Stop();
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
  return std::move(best->reply);
}

Reply Hub::Ping() const { return Text(200, digest_); }

Reply Hub::Start(const StartParams& params) {
  // The slot is held from the check to the spawn, so two requests never both pass the
  // check and start two cores, and the checked file is the one that starts.
  auto& slot = state_->core_slot;
  auto lock = slot.Lock();
  CoreFile file = OpenCoreFile(params.path);
  if (file.digest().empty() || file.digest() != digest_) {
    return Text(200, std::string(kRefusalHead) + file.digest() + std::string(kRefusalMiddle) + digest_ + ".");
  }
  if (auto refusal = CheckCoreFilePlace(file, params.path); !refusal.empty()) return Text(200, std::move(refusal));
  slot.StopLocked();
  auto core = SpawnCore(file, params.path, params.arg);
  if (!core) {
    std::string text = core.error().Message();
    state_->log_ring->Append(text);
    return Text(200, std::move(text));
  }
  slot.RecordLocked(core->pid);
  StartStderrReader(core->stderr_fd, state_->log_ring);
  return Text(200, "");
}

std::string Hub::stop_core() {
  auto lock = state_->core_slot.Lock();
  state_->core_slot.StopLocked();
  return {};
}

Reply Hub::Stop() { return Text(200, stop_core()); }

Reply Hub::Logs() const { return Reply{200, kTextPlain, state_->log_ring->Joined()}; }

}  // namespace zup::helper
