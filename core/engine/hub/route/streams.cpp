/*
 * Serves logs, traffic and memory figures as open-ended streams of JSON lines, over a WebSocket or
 * a plain HTTP response. Each handler first calls Start on a StreamSender, which picks the
 * transport, then loops: wait for something to report, build the JSON, Send it. A failed wait or
 * send ends the loop, which is how a departed client is noticed. Log events take a detour through
 * a bounded queue filled by a second coroutine, so that a slow client does not hold up the log.
 */
#include <time.h>

#include <deque>

#include "core/engine/common/net/websocket.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/hub/route/routes.h"
#include "core/engine/hub/route/ws.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/statistic/manager.h"

namespace engine::hub::route {

namespace streams_detail {


// Answers a failed handshake with plain text. The headers are set before WriteHeader, since the
// head is settled from there on.
void Refuse(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.Header();
  HeaderReplace(h, "Content-Type", "text/plain; charset=utf-8");
  HeaderReplace(h, "Content-Length", std::to_string(message.size()));
  w.WriteHeader(status);
  w.Write(message);
}

// The log events of one stream: the subscription's events are copied here without waiting,
// so a slow reader loses events instead of holding up the log.
struct LogQueue {
  // With 1024 events waiting, newly arriving ones are dropped and the older ones kept.
  static constexpr size_t kCapacity = 1024;
  std::deque<log::Event> items;
  bool closed = false;
  WaitQueue waiters;
};

// Shares ownership of the queue with getLogs, because it may still be running when that handler
// has returned.
awaitable<void> RelayLogs(log::Subscription sub, std::shared_ptr<LogQueue> q) {
  for (;;) {
    std::optional<log::Event> e = co_await sub->Receive();
    if (!e) break;
    if (q->items.size() < LogQueue::kCapacity) q->items.push_back(std::move(*e));
    q->waiters.NotifyAll();
  }
  // Set before the wake-up, so that the woken reader finds the flag and does not wait again.
  q->closed = true;
  q->waiters.NotifyAll();
}

// Gives the time at which the line is formatted; an event that sat in the queue shows the later
// time.
std::string LocalClock() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string LogJSON(const log::Event& e, bool structured) {
  common::structure::JSONWriter j;
  j.BeginObject();
  if (structured) {
    j.Key("time");
    j.String(LocalClock());
    j.Key("level");
    // Only the structured form shortens the warning level to "warn"; the other form keeps
    // LevelName's text.
    j.String(e.Level == log::LogLevel::kWarning ? std::string_view("warn") : log::LevelName(e.Level));
    j.Key("message");
    j.String(e.Payload);
    j.Key("fields");
    j.BeginArray();
    j.EndArray();
  } else {
    j.Key("type");
    j.String(log::LevelName(e.Level));
    j.Key("payload");
    j.String(e.Payload);
  }
  j.EndObject();
  return j.Take();
}

awaitable<void> getLogs(Request& req, ResponseWriter& w) {
  std::string level_text = QueryGet(req.Query(), "level");
  if (level_text.empty()) level_text = "info";
  static constexpr std::pair<std::string_view, log::LogLevel> levels[] = {
      {"debug", log::LogLevel::kDebug}, {"info", log::LogLevel::kInfo},     {"warning", log::LogLevel::kWarning},
      {"error", log::LogLevel::kError}, {"silent", log::LogLevel::kSilent},
  };
  std::optional<log::LogLevel> level;
  for (const auto& [name, l] : levels) {
    if (name == level_text) level = l;
  }
  // Refused before Start, while an ordinary error reply is still possible.
  if (!level) {
    RenderError(w, 400, ErrBadRequest);
    co_return;
  }
  const bool structured = QueryGet(req.Query(), "format") == "structured";
  StreamSender sender;
  if (!co_await sender.Start(req, w)) co_return;
  Result<log::Subscription> sub = log::Subscribe();
  if (!sub) co_return;
  auto q = std::make_shared<LogQueue>();
  Spawn(RelayLogs(*sub, q));
  for (;;) {
    if (q->items.empty()) {
      // Looked at only when the queue is empty, so events queued before the close are still sent.
      if (q->closed) break;
      Result<void> woke = co_await q->waiters.Wait(req.ctx);
      if (!woke) break;
      // A wake-up does not promise an event: it may mean the close, so both conditions are checked
      // again.
      continue;
    }
    log::Event e = std::move(q->items.front());
    q->items.pop_front();
    // Filtered only here, so events below the asked level still take up places in the queue.
    if (static_cast<int>(e.Level) < static_cast<int>(*level)) continue;
    Result<void> sent = co_await sender.Send(LogJSON(e, structured));
    if (!sent) break;
  }
  // Every way out of the loop leads here; the relay ends once its subscription yields nothing
  // more.
  log::UnSubscribe(*sub);
}

awaitable<void> traffic(Request& req, ResponseWriter& w) {
  StreamSender sender;
  if (!co_await sender.Start(req, w)) co_return;
  auto& m = tunnel::statistic::GlobalManager();
  for (;;) {
    // The sleep comes first, so the first figures go out one tick after the stream starts.
    Result<void> slept = co_await Sleep(req.ctx, TestingKnobs().tick);
    if (!slept) break;
    auto [up, down] = m.Now();
    auto [up_total, down_total] = m.Total(false);
    common::structure::JSONWriter j;
    j.BeginObject();
    j.Key("up");
    j.Int(up);
    j.Key("down");
    j.Int(down);
    j.Key("upTotal");
    j.Int(up_total);
    j.Key("downTotal");
    j.Int(down_total);
    j.EndObject();
    Result<void> sent = co_await sender.Send(j.Text());
    if (!sent) break;
  }
}

awaitable<void> memory(Request& req, ResponseWriter& w) {
  StreamSender sender;
  if (!co_await sender.Start(req, w)) co_return;
  auto& m = tunnel::statistic::GlobalManager();
  bool first = true;
  for (;;) {
    Result<void> slept = co_await Sleep(req.ctx, TestingKnobs().tick);
    if (!slept) break;
    // The first figure is 0, as the statistics have had no time to read the process yet.
    uint64_t inuse = first ? 0 : m.Memory();
    first = false;
    common::structure::JSONWriter j;
    j.BeginObject();
    j.Key("inuse");
    j.Uint(inuse);
    j.Key("oslimit");
    j.Uint(0);
    j.EndObject();
    Result<void> sent = co_await sender.Send(j.Text());
    if (!sent) break;
  }
}

}  // namespace streams_detail

// Runs its checks in order and answers the first that fails. On an error the reply has been dealt
// with, so the caller only has to return.
awaitable<Result<ConnPtr>> wsUpgrade(Request& req, ResponseWriter& w) {
  using streams_detail::Refuse;
  auto fail = [&w](int status, std::string_view message) -> Error {
    Refuse(w, status, message);
    return NewError(std::string(message));
  };
  if (req.method != "GET") co_return fail(405, "handshake error: bad HTTP request method");
  if (req.version < 11) co_return fail(505, "handshake error: bad HTTP protocol version");
  if (req.host.empty()) co_return fail(400, "handshake error: bad Host header");
  if (AsciiLower(req.Header("Upgrade")) != "websocket")
    co_return fail(400, "handshake error: bad Upgrade header");
  const std::string connection = req.Header("Connection");
  // The header may be a list such as "keep-alive, Upgrade", so a match anywhere in it is enough.
  if (connection != "Upgrade" && AsciiLower(connection).find("upgrade") == std::string::npos)
    co_return fail(400, "handshake error: bad Connection header");
  const std::string key = req.Header("Sec-WebSocket-Key");
  // A key is 16 bytes in base64, which makes 24 characters; only the length is checked, not the
  // content.
  if (key.size() != 24) co_return fail(400, "handshake error: bad Sec-WebSocket-Key header");
  const std::string version = req.Header("Sec-WebSocket-Version");
  if (version != "13") {
    if (!version.empty()) HeaderReplace(w.Header(), "Sec-WebSocket-Version", "13");
    co_return fail(version.empty() ? 400 : 426, "handshake error: bad Sec-WebSocket-Version header");
  }
  // From here the connection is handled directly and no longer through w. Its deadlines are
  // cleared, as those left from the HTTP request would cut a long stream short.
  Result<ConnPtr> conn = w.Hijack();
  if (!conn) {
    Refuse(w, 500, conn.error().Message());
    co_return conn.error();
  }
  (void)(*conn)->SetReadDeadline(kNoDeadline);
  (void)(*conn)->SetWriteDeadline(kNoDeadline);
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: " +
                     common::net::GetWebSocketSecAccept(key) + "\r\nUpgrade: websocket\r\n\r\n";
  (void)(*conn)->SetWriteDeadline(SteadyClock::now() + TestingKnobs().serve.write_timeout);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  Result<size_t> n = co_await (*conn)->Write(bytes);
  (void)(*conn)->SetWriteDeadline(kNoDeadline);
  // The connection has left the writer and the caller gets only the error, so it is closed here.
  if (!n) {
    (void)(*conn)->Close();
    co_return n.error();
  }
  co_return *conn;
}

std::vector<uint8_t> wsFrameHeader(uint8_t opcode, size_t length) {
  std::vector<uint8_t> h;
  // 0x80 marks the final frame, so each message is a single frame; opcode 1 gives 0x81.
  h.push_back(static_cast<uint8_t>(0x80 | opcode));
  // Values 126 and 127 announce a longer length field, so only lengths up to 125 fit in this byte.
  // 200 becomes 126, 0, 200, high byte first.
  if (length < 126) {
    h.push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xffff) {
    h.push_back(126);
    h.push_back(static_cast<uint8_t>(length >> 8));
    h.push_back(static_cast<uint8_t>(length));
  } else {
    h.push_back(127);
    // Widened to 64 bits first, because a shift by 56 would be undefined for a 32-bit size_t.
    for (int i = 7; i >= 0; i--) h.push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i)));
  }
  return h;
}

// Header and payload are two writes under one deadline, so nothing else may write to the
// connection in between. After an error a frame may be half sent, and the connection is of no
// further use.
awaitable<Result<void>> wsWriteServerMessage(ConnPtr conn, uint8_t opcode, std::span<const uint8_t> payload,
                                             Duration write_timeout) {
  std::vector<uint8_t> header = wsFrameHeader(opcode, payload.size());
  (void)conn->SetWriteDeadline(SteadyClock::now() + write_timeout);
  Result<size_t> h = co_await conn->Write(std::span<const uint8_t>(header));
  if (!h) co_return h.error();
  if (!payload.empty()) {
    Result<size_t> p = co_await conn->Write(payload);
    if (!p) co_return p.error();
  }
  (void)conn->SetWriteDeadline(kNoDeadline);
  co_return Ok();
}

// False means that the refusal has already been handled. For plain HTTP only a pointer to w is
// kept, so the sender must not outlive it.
awaitable<bool> StreamSender::Start(Request& req, ResponseWriter& w) {
  if (IsWebSocketRequest(req)) {
    Result<ConnPtr> c = co_await wsUpgrade(req, w);
    if (!c) co_return false;
    ws_ = *c;
    co_return true;
  }
  w_ = &w;
  HeaderReplace(w.Header(), "Content-Type", "application/json");
  w.WriteHeader(200);
  co_return true;
}

awaitable<Result<void>> StreamSender::Send(std::string_view json) {
  // Kept in a member so that the bytes stay valid while the write is suspended; one Send must
  // finish before the next begins.
  buf_.assign(json);
  buf_.push_back('\n');
  if (ws_) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size());
    Result<void> r = co_await wsWriteServerMessage(ws_, 1, bytes, TestingKnobs().serve.write_timeout);
    if (!r) (void)ws_->Close();
    co_return r;
  }
  w_->Write(buf_);
  // Flushed after each line, so that a line does not sit in a buffer until the next tick.
  Result<void> r = co_await w_->Flush();
  co_return r;
}

// One route serves both transports, as the choice is made per request in Start.
void streamRoutes(RouteTable& t) {
  t.Add("GET", "/logs", streams_detail::getLogs);
  t.Add("GET", "/traffic", streams_detail::traffic);
  t.Add("GET", "/memory", streams_detail::memory);
}

}  // namespace engine::hub::route
