/*
 * Turns the bytes of the text control messages into an error that ends the session or a PushReply
 * with the pushed settings. splitControlMessages does the cutting for both controlMessageError and
 * takePushReply: the first reports failures, the second drops what does not parse, so the reason
 * for a bad reply comes only from the first. No state is kept here; unterminated bytes go back in
 * rest and must stand before the next bytes read. Replies from separate calls are joined with
 * mergePushReply, older first, and anchorAuthPendingDeadline turns a pending timeout into a point
 * in time.
 */
#include "core/engine/transport/openvpn/push.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/engine/common/encoding/base64/base64.h"

namespace engine::transport::openvpn {

const Error ErrAuthFailed = NewError("openvpn authentication failed");
const Error ErrServerTerminated = NewError("openvpn server terminated the control session");

namespace {

// The result is a view into s, so it must not outlive the text behind it. Text of nothing but
// whitespace gives an empty view, because e stops at b.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Cuts at runs of whitespace and gives no empty pieces, unlike SplitOn, so the word counts tested
// by the option parser are real words.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // With whitespace at the end of s the last round finds no word (j == i), and nothing is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives three, and empty text gives one empty piece, so the result has
// at least one element.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    size_t n = s.find(sep, at);
    if (n == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, n - at));
    at = n + 1;
  }
}

std::string_view TrimZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// A prefix match, so "AUTH_FAILED" and "AUTH_FAILED,bad credentials" both count.
bool Is(std::string_view m, std::string_view kw) { return m.size() >= kw.size() && m.starts_with(kw); }

Error ParseAddrError(std::string_view s) { return Errorf("ParseAddr(%q): unable to parse IP", s); }

Result<IP> ParseIP(std::string_view s) {
  auto ip = IP::Parse(s);
  if (!ip) return ParseAddrError(s);
  return *ip;
}

Result<Prefix> ParsePrefixText(std::string_view s) {
  auto p = Prefix::Parse(s);
  if (!p || !p->IsValid()) return Errorf("netip.ParsePrefix(%q): invalid prefix", s);
  return *p;
}

// Keeps the order of dst and adds a value of src only when it is not there yet. Repeats already in
// dst stay.
template <class T>
void AppendNew(std::vector<T>& dst, const std::vector<T>& src) {
  for (const auto& v : src)
    if (std::find(dst.begin(), dst.end(), v) == dst.end()) dst.push_back(v);
}

}  // namespace

// Messages are given without their zero byte, and an empty one is kept. Bytes after the last zero
// are an unfinished message and go to rest: "INFO,a\0PUSH_RE" gives one message and the rest
// "PUSH_RE".
SplitMessages splitControlMessages(std::span<const uint8_t> b) {
  SplitMessages out;
  size_t start = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == 0) {
      out.messages.emplace_back(reinterpret_cast<const char*>(b.data() + start), i - start);
      start = i + 1;
    }
  }
  out.rest.assign(b.begin() + start, b.end());
  return out;
}

bool authFailedMsg(std::span<const uint8_t> b) {
  // Only finished messages are looked at; an AUTH_FAILED whose zero byte has not arrived does not
  // count yet.
  for (const auto& m : splitControlMessages(b).messages)
    if (Is(m, "AUTH_FAILED")) return true;
  return false;
}

Error authFailedError(std::span<const uint8_t> b) {
  // ErrAuthFailed is wrapped, so callers can match the error while its text still shows the
  // server's reason, trimmed of a trailing newline.
  for (const auto& m : splitControlMessages(b).messages)
    if (Is(m, "AUTH_FAILED")) return Errorf("%w: %s", ErrAuthFailed, std::string(TrimSpace(m)));
  return Error();
}

Error controlMessageError(std::span<const uint8_t> b) {
  // Looks through all messages before the loop below, so a failed login wins even over a RESTART
  // that stands earlier in the same bytes.
  if (auto e = authFailedError(b)) return e;
  for (const auto& m : splitControlMessages(b).messages) {
    if (m.starts_with("RESTART") || m.starts_with("HALT") || m.starts_with("EXIT"))
      return Errorf("%w: %s", ErrServerTerminated, std::string(TrimSpace(m)));
    if (Is(m, "PUSH_REPLY")) {
      // Parsed only to find out whether it is valid; the settings are thrown away here and taken
      // by takePushReply.
      auto r = parsePushReplyInner(m);
      if (!r) return Errorf("invalid openvpn push reply: %w", r.error());
    }
  }
  return Error();
}

TakenPush takePushReply(std::span<const uint8_t> b) {
  auto split = splitControlMessages(b);
  TakenPush out;
  out.rest = std::move(split.rest);
  if (split.messages.empty()) return out;
  // more follows the last reply that parsed: replies with push-continuation 2 and then 1 in one
  // call end with more == false, so the push is complete.
  bool failed = false, seen = false, more = false;
  std::optional<PushReply> acc;
  for (const auto& m : split.messages) {
    if (Is(m, "AUTH_FAILED")) {
      failed = true;
    } else if (Is(m, "AUTH_PENDING")) {
      // Merged like a reply but without touching seen, so a lone AUTH_PENDING yields a reply that
      // is not complete.
      if (auto r = parseAuthPendingTimeout(m)) acc = mergePushReply(std::move(acc), std::move(*r));
    } else if (Is(m, "PUSH_REPLY")) {
      if (auto r = parsePushReplyInner(m)) {
        seen = true;
        more = r->PushContinuation == 2;
        acc = mergePushReply(std::move(acc), std::move(*r));
      }
    }
  }
  // A failed login discards settings gathered from the same bytes, wherever it stands among them;
  // rest is still handed back.
  if (failed) return out;
  out.reply = std::move(acc);
  out.complete = seen && !more;
  return out;
}

Result<PushReply> parseAuthPendingTimeout(std::string_view text) {
  if (!text.starts_with("AUTH_PENDING")) return NewError("not an auth pending message");
  PushReply r;
  r.AuthPendingTimeout = std::chrono::seconds(60);
  // Set apart from the timeout so that "timeout 0" still counts as pending, which a zero duration
  // alone could not show.
  r.hasAuthPending = true;
  std::string_view rest = text.substr(12);
  if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
  // A later valid timeout replaces an earlier one, and parts that are not exactly "timeout" and
  // one value are passed over. Without a usable number the 60 seconds above remain.
  for (auto part : SplitOn(rest, ',')) {
    auto w = Fields(part);
    if (w.size() != 2 || w[0] != "timeout") continue;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), v);
    // A number too large for 64 bits is still a number, so it gets the 1800 second cap, not the
    // default.
    if (ec == std::errc::result_out_of_range) {
      r.AuthPendingTimeout = std::chrono::seconds(1800);
    } else if (ec == std::errc() && p == w[1].data() + w[1].size()) {
      r.AuthPendingTimeout = std::chrono::seconds(std::min<uint64_t>(v, 1800));
    }
  }
  return r;
}

std::vector<std::string> splitPushOptions(std::string_view text) {
  std::vector<std::string> out;
  auto parts = SplitOn(TrimZeros(text), ',');
  for (size_t i = 0; i < parts.size(); ++i) {
    // Only the first piece can be the keyword; the strings returned are copies and do not depend
    // on text.
    if (i == 0 && parts[i] == "PUSH_REPLY") continue;
    auto t = TrimSpace(parts[i]);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

int ipv4MaskSize(const IP& mask) {
  const auto b = mask.As4();
  int ones = 0;
  bool zero_seen = false;
  for (int i = 0; i < 32; ++i) {
    const bool bit = (b[size_t(i / 8)] >> (7 - i % 8)) & 1;
    if (bit) {
      if (zero_seen) return -1;
      ++ones;
    } else {
      zero_seen = true;
    }
  }
  return ones;
}

Result<Prefix> parseIPv4Ifconfig(std::string_view local, std::string_view mask) {
  auto a = ParseIP(local);
  if (!a) return Errorf("parse pushed ipv4 address %q: %w", local, a.error());
  auto m = ParseIP(mask);
  if (!m) return Errorf("parse pushed ipv4 mask %q: %w", mask, m.error());
  if (!a->Is4() || !m->Is4()) return NewError("openvpn ifconfig requires ipv4 address and mask");
  const int bits = ipv4MaskSize(*m);
  // A non-mask second value is the peer of a point-to-point push.
  return Prefix(*a, bits >= 0 ? bits : 32);
}

Result<Prefix> parseIPv4Route(std::string_view network, std::string_view mask) {
  auto a = ParseIP(network);
  if (!a) return Errorf("parse route network %q: %w", network, a.error());
  auto m = ParseIP(mask);
  if (!m) return Errorf("parse route mask %q: %w", mask, m.error());
  if (!a->Is4() || !m->Is4()) return NewError("openvpn route requires ipv4 address and mask");
  const int bits = ipv4MaskSize(*m);
  // Unlike ifconfig, a route has no second meaning for this value, so a broken mask is an error.
  if (bits < 0) return Errorf("invalid route mask %q", mask);
  return Prefix(*a, bits);
}

Result<std::string> decodeAuthTokenUser(std::string_view s) {
  s = TrimSpace(s);
  using common::encoding::base64::RawStdEncoding;
  using common::encoding::base64::StdEncoding;
  auto d = StdEncoding.DecodeString(s);
  // Padded base64 is tried first, then unpadded; when both fail, the error returned is that of the
  // unpadded try.
  if (!d) d = RawStdEncoding.DecodeString(s);
  if (!d) return d.error();
  return std::string(d->begin(), d->end());
}

// Bad values are treated in two ways: a route, route-ipv6 or DNS entry that does not parse is
// dropped, while a bad ifconfig, ifconfig-ipv6, peer-id, auth-token-user or push-continuation
// fails the whole reply. Options not listed here, or with too few words for their branch, are
// skipped, except that push-continuation must have exactly one value.
Result<PushReply> parsePushReplyInner(std::string_view text) {
  text = TrimZeros(text);
  if (!text.starts_with("PUSH_REPLY")) return Errorf("unexpected openvpn push message %q", text);
  PushReply r;
  r.Raw = std::string(text);
  r.HasPushReply = true;
  for (const auto& opt : splitPushOptions(text)) {
    auto w = Fields(opt);
    if (w.empty()) continue;
    const std::string_view key = w[0];
    if (key == "route" && w.size() >= 3) {
      if (auto p = parseIPv4Route(w[1], w[2])) r.Routes.push_back(*p);
    } else if (key == "route-ipv6" && w.size() >= 2) {
      if (auto p = ParsePrefixText(w[1])) r.Routes.push_back(*p);
    } else if (key == "ifconfig" && w.size() >= 3) {
      auto p = parseIPv4Ifconfig(w[1], w[2]);
      if (!p) return p.error();
      r.Prefixes.push_back(*p);
    } else if (key == "ifconfig-ipv6" && w.size() >= 2) {
      auto p = ParsePrefixText(w[1]);
      if (!p) return Errorf("parse pushed ipv6 address %q: %w", w[1], p.error());
      r.Prefixes.push_back(*p);
    } else if (key == "dhcp-option" && w.size() >= 3 && w[1] == "DNS") {
      if (auto ip = IP::Parse(w[2])) r.DNS.push_back(*ip);
    } else if (key == "cipher" && w.size() >= 2) {
      r.Cipher = std::string(TrimSpace(w[1]));
    } else if ((key == "data-ciphers" || key == "ncp-ciphers") && w.size() >= 2) {
      for (auto piece : SplitOn(w[1], ':')) {
        piece = TrimSpace(piece);
        if (!piece.empty()) r.DataCiphers.emplace_back(piece);
      }
    } else if (key == "peer-id" && w.size() >= 2) {
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), v);
      // The whole word must be digits and fit in 24 bits. 16777215 (0xFFFFFF) passes but equals
      // the default of PeerID, so mergePushReply treats it as not pushed.
      if (ec != std::errc() || p != w[1].data() + w[1].size() || v > 0xFFFFFF) {
        const Error cause = ec == std::errc() && p == w[1].data() + w[1].size()
                                ? Errorf("strconv.ParseUint: parsing %q: value out of range", w[1])
                                : Errorf("strconv.ParseUint: parsing %q: invalid syntax", w[1]);
        return Errorf("parse pushed peer-id %q: %w", w[1], cause);
      }
      r.PeerID = v;
    } else if (key == "auth-token" && w.size() >= 2) {
      r.AuthTokenPass = std::string(TrimSpace(w[1]));
    } else if (key == "auth-token-user" && w.size() >= 2) {
      auto u = decodeAuthTokenUser(w[1]);
      if (!u) return Errorf("decode auth-token-user: %w", u.error());
      r.AuthTokenUser = std::move(*u);
    } else if (key == "block-ipv6") {
      r.BlockIPv6 = true;
    } else if (key == "redirect-gateway") {
      r.Redirect = true;
    } else if (key == "push-continuation") {
      if (w.size() != 2) return NewError("invalid push-continuation");
      int v = -1;
      auto [p, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), v);
      if (ec != std::errc() || p != w[1].data() + w[1].size() || v < 0 || v > 2)
        return Errorf("invalid push-continuation %q", w[1]);
      r.PushContinuation = v;
    }
  }
  return r;
}

// Builds on the newer reply, so its Raw stays and its single values win where set; the older one
// fills the gaps. Lists hold the older entries first, and the two flags stay on once either reply
// has set them. With one side absent the other is returned unchanged.
std::optional<PushReply> mergePushReply(std::optional<PushReply> older, std::optional<PushReply> newer) {
  if (!newer) return older;
  if (!older) return newer;
  PushReply& n = *newer;
  const PushReply& o = *older;
  auto merged = [](const auto& a, const auto& b) {
    auto out = a;
    AppendNew(out, b);
    return out;
  };
  n.Prefixes = merged(o.Prefixes, n.Prefixes);
  n.Routes = merged(o.Routes, n.Routes);
  n.DNS = merged(o.DNS, n.DNS);
  n.DataCiphers = merged(o.DataCiphers, n.DataCiphers);
  if (n.PeerID == 0xFFFFFF) n.PeerID = o.PeerID;
  if (n.Cipher.empty()) n.Cipher = o.Cipher;
  if (n.AuthTokenPass.empty()) n.AuthTokenPass = o.AuthTokenPass;
  if (n.AuthTokenUser.empty()) n.AuthTokenUser = o.AuthTokenUser;
  n.Redirect = n.Redirect || o.Redirect;
  n.BlockIPv6 = n.BlockIPv6 || o.BlockIPv6;
  // Timeout, deadline and flag move together, so a carried deadline still belongs to its timeout.
  // A newer AUTH_PENDING keeps its own unset deadline and can be anchored afresh.
  if (!n.pushHasAuthPending()) {
    n.AuthPendingTimeout = o.AuthPendingTimeout;
    n.authPendingUntil = o.authPendingUntil;
    n.hasAuthPending = o.hasAuthPending;
  }
  // A newer part made only from AUTH_PENDING says nothing about continuation; its default 0 must
  // not overwrite an older 2.
  if (!n.HasPushReply) n.PushContinuation = o.PushContinuation;
  n.HasPushReply = n.HasPushReply || o.HasPushReply;
  return newer;
}

// Sets the deadline once: a timeout of 5 seconds anchored at t0 ends at t0 + 5 s, and later calls
// do not push it back. A null reply or one without pending state is left alone, and a default
// anchor means now.
void anchorAuthPendingDeadline(PushReply* r, SteadyTime anchor) {
  if (!r || !r->pushHasAuthPending() || r->authPendingUntil != SteadyTime{}) return;
  r->authPendingUntil = (anchor == SteadyTime{} ? SteadyClock::now() : anchor) + r->AuthPendingTimeout;
}

}  // namespace engine::transport::openvpn
