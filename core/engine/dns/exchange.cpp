/*
 * Runs one DNS round trip on a connection that the caller has opened and still owns afterwards.
 * The query is packed once and written raw or behind a length, then the answer is unpacked and
 * checked for id and question before it is handed over. A second helper turns raw server bytes
 * into printable text for messages.
 */
#include "core/engine/dns/exchange.h"

#include <cctype>
#include <vector>

namespace engine::dns {

const Error ErrQuestionMismatch = NewError("dns: question mismatch");

namespace {
constexpr auto kIOTimeout = std::chrono::seconds(5);

bool NameEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes go through unsigned char because tolower is undefined for negative char values.
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

size_t ReceiveSize(const Msg& q) {
  if (const auto* opt = q.IsEdns0(); opt && opt->cls >= 512) return opt->cls;
  return 4096;
}

bool QuestionMatches(const Msg& q, const Msg& reply) {
  // With no question to compare, the id check in ExchangeConn is what remains.
  if (q.question.empty()) return true;
  // Error replies may come without the question; they carry nothing to cache.
  if (reply.question.empty()) return reply.rcode != msg::RcodeSuccess && reply.answer.empty();
  const auto& a = q.question[0];
  const auto& b = reply.question[0];
  return a.qtype == b.qtype && a.qclass == b.qclass && NameEqualFold(a.name, b.name);
}

std::string EscapeCut(std::span<const uint8_t> bytes, size_t max) {
  std::string out;
  bool cut = bytes.size() > max;
  if (cut) bytes = bytes.first(max);
  static const char* hex = "0123456789abcdef";
  for (uint8_t c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // A backslash in the input also comes here and becomes \x5c, so escapes stay unambiguous.
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (cut) out += "...";
  return out;
}

awaitable<Result<Msg>> ExchangeConn(Conn& conn, const Msg& q, bool stream) {
  auto start = SteadyClock::now();
  (void)conn.SetWriteDeadline(start + kIOTimeout);
  (void)conn.SetReadDeadline(start + kIOTimeout);
  auto wire = msg::Pack(q);
  if (!wire) co_return wire.error();
  if (stream) {
    std::vector<uint8_t> framed(wire->size() + 2);
    // High byte first: a 300-byte message gets 0x01 0x2c.
    framed[0] = static_cast<uint8_t>(wire->size() >> 8);
    framed[1] = static_cast<uint8_t>(wire->size());
    std::copy(wire->begin(), wire->end(), framed.begin() + 2);
    auto w = co_await conn.Write(framed);
    if (!w) co_return w.error();
    uint8_t len[2];
    if (auto r = co_await ReadFull(conn, len); !r) co_return r.error();
    size_t n = size_t(len[0]) << 8 | len[1];
    // The fixed DNS header takes 12 bytes, so a shorter frame, even an empty one, cannot hold a
    // message.
    if (n < 12) co_return msg::ErrShortRead;
    std::vector<uint8_t> body(n);
    if (auto r = co_await ReadFull(conn, body); !r) co_return r.error();
    auto reply = msg::Unpack(body);
    if (!reply) co_return reply.error();
    if (reply->id != q.id) co_return msg::ErrId;
    if (!QuestionMatches(q, *reply)) co_return ErrQuestionMismatch;
    co_return std::move(*reply);
  }
  auto w = co_await conn.Write(*wire);
  if (!w) co_return w.error();
  std::vector<uint8_t> buf(ReceiveSize(q));
  // The read deadline is a fixed point in time, so skipped packets do not extend the wait.
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return n.error();
    auto reply = msg::Unpack(std::span(buf.data(), *n));
    // Late answers to earlier queries and forged ones for other names are not ours.
    if (!reply || reply->id != q.id || !QuestionMatches(q, *reply)) continue;
    co_return std::move(*reply);
  }
}

}  // namespace engine::dns
