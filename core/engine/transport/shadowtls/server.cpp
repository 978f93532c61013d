/*
 * Takes a client's connection through a TLS handshake with a real site and hands back a tunnel
 * once the client has shown itself. Server picks the flow by version: version 1 just waits for the
 * handshake to end, version 2 looks for a proof over the site's bytes, and version 3 checks a tag
 * in the ClientHello and then one on the first data record. In each flow, one task per direction
 * copies between client and site, and the tasks report through a queue. Both have to be finished
 * before the client connection is handed on, or site bytes could land in the tunnel. Under
 * versions 2 and 3, clients without proof are relayed to the site, which ends in
 * errRelayedToFallback and not in a connection.
 */
#include <algorithm>
#include <cstring>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/shadowtls/internal.h"

namespace engine::transport::shadowtls {

using namespace internal;

// Returned when a relay has run to its end without failure. The caller gets no connection and can
// tell this case from a real error.
const Error errRelayedToFallback = NewError("shadow-tls: connection relayed to fallback");

namespace internal {

// Passed from copyUntilHandshakeFinishedV2 to serverV2 as the signal to start the fallback relay.
const Error errPermissionDenied = NewError("permission denied");

// Does no bounds check: the caller must know that at + 1 is inside b.
size_t BE16(std::span<const uint8_t> b, size_t at) { return size_t(b[at]) << 8 | b[at + 1]; }

// The client's stream with bytes already read from it put back in front.
ConnPtr WithPrefix(ConnPtr c, std::vector<uint8_t> prefix) {
  return std::make_shared<common::net::CachedConn>(common::buf::ToExtended(std::move(c)), std::move(prefix));
}

awaitable<Result<ConnPtr>> dial(Context ctx, HandshakeConfig hs) {
  if (!hs.valid()) co_return NewError("shadow-tls: missing handshake information");
  co_return co_await hs.DialContext(std::move(ctx), "tcp", hs.Server);
}

// Plain copy to the source's end (ok) or the first failure.
awaitable<Result<void>> CopyStream(ConnPtr src, ConnPtr dst) {
  // Leaves both connections open, so the caller decides between a half-close and a full one. Only
  // the source's end of stream counts as success.
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto r = co_await src->Read(buf);
    if (!r) {
      if (Is(r.error(), ErrEOF)) co_return Ok();
      co_return r.error();
    }
    if (auto w = co_await dst->Write(std::span(buf).first(*r)); !w) co_return w.error();
  }
}

// Falls back to a full close when the connection cannot half-close, so that the other end still
// learns that no more data follows.
void closeWrite(const ConnPtr& c) {
  if (!c->CloseWrite()) (void)c->Close();
}

// Makes pending reads and writes time out without closing the connection, so that a task blocked
// on it can return and report.
void DeadlineNow(const ConnPtr& c) { (void)c->SetDeadline(SteadyClock::now()); }

// What a copy task reports at its end. client marks the direction from client to site; data is
// filled only by the version 3 task that found the first tagged record.
struct TaskResult {
  std::vector<uint8_t> data;
  bool client = false;
  Error err;
};
using ResultQueue = Channel<TaskResult>;

// ---- version 1 ----------------------------------------------------------------------------

// Whole records until the handshake is over in this direction: after the first
// change_cipher_spec, a handshake record (the encrypted Finished) or a second one.
awaitable<Result<void>> copyUntilHandshakeFinished(ConnPtr src, ConnPtr dst) {
  bool ccs = false;
  for (;;) {
    auto f = co_await readFrame(*src);
    if (!f) co_return f.error();
    // Written before the type is looked at, so the record that ends the handshake still reaches
    // the other side. Since readFrame takes whole records only, whatever follows stays unread in
    // the source.
    if (auto w = co_await dst->Write(*f); !w) co_return w.error();
    const uint8_t type = (*f)[0];
    if (type == kChangeCipherSpec) {
      if (ccs) co_return Ok();
      ccs = true;
    } else if (type == kHandshake) {
      if (ccs) co_return Ok();
    } else {
      co_return Errorf("shadow-tls: unexpected TLS record type: %d", int(type));
    }
  }
}

// Runs both directions at once and returns only after both have reported. If the first result is
// an error, the client's deadline and the close of hs unblock the other task; its own error is
// then likely a result of that, so the first one is returned.
awaitable<Result<void>> relayHandshake(ConnPtr client, ConnPtr hs) {
  auto q = std::make_shared<ResultQueue>(2);
  // The connections come as parameters and not as captures: parameters are copied into the
  // coroutine's frame, while captures would die with the lambda object.
  auto task = [](std::shared_ptr<ResultQueue> q, ConnPtr src, ConnPtr dst) -> awaitable<void> {
    auto r = co_await copyUntilHandshakeFinished(src, dst);
    q->TrySend({{}, false, r ? Error() : r.error()});
  };
  Spawn(task(q, client, hs));
  Spawn(task(q, hs, client));
  auto first = co_await q->Receive();
  if (first->err) {
    DeadlineNow(client);
    (void)hs->Close();
  }
  auto second = co_await q->Receive();
  if (first->err) co_return first->err;
  if (second->err) co_return second->err;
  co_return Ok();
}

// After the handshake the client connection is returned as it is, with no record layer around it.
awaitable<Result<ConnPtr>> serverV1(Context ctx, ConnPtr client, ServerConfigPtr cfg) {
  auto hs = co_await dial(ctx, cfg->handshake);
  if (!hs) co_return Errorf("shadow-tls: dial handshake server: %w", hs.error());
  auto r = co_await relayHandshake(client, *hs);
  (void)(*hs)->Close();
  if (!r) co_return Errorf("shadow-tls: relay handshake: %w", r.error());
  log::Debugln("[ShadowTLS] handshake finished");
  co_return client;
}

// ---- version 2 ----------------------------------------------------------------------------

// Client records until one carries the proof: its rest is the client's first data. Records
// without it go on to the handshake server; past fallbackAfter wrong application-data
// records the client is taken for a prober.
awaitable<Result<std::vector<uint8_t>>> copyUntilHandshakeFinishedV2(ConnPtr hs, ConnPtr client,
                                                                     std::shared_ptr<HashWriteConn> hw,
                                                                     int fallbackAfter) {
  int mismatches = 0;
  for (;;) {
    auto f = co_await readFrame(*client);
    if (!f) co_return f.error();
    auto& rec = *f;
    if (rec[0] == kApplicationData) {
      auto s = hw->sums();
      // A record too short for the proof, or one that comes before there is anything to compare
      // with, also counts as a mismatch below.
      if (s.hasContent && rec.size() >= kHeaderLen + 8) {
        auto proof = std::span<const uint8_t>(rec).subspan(kHeaderLen, 8);
        bool match = false;
        if (s.current && Equal(proof, *s.current)) {
          log::Debugln("[ShadowTLS] match current hashcode");
          match = true;
        } else if (Equal(proof, s.last)) {
          log::Debugln("[ShadowTLS] match last hashcode");
          match = true;
        }
        // The proof's eight bytes are cut off along with the header. What remains may be empty.
        if (match) co_return std::vector<uint8_t>(rec.begin() + kHeaderLen + 8, rec.end());
        log::Debugln("[ShadowTLS] hashcode mismatch");
      }
      mismatches++;
    }
    if (auto w = co_await hs->Write(rec); !w) co_return w.error();
    // Checked after the write, so the site has seen every record and the fallback relay goes on
    // without a gap. With fallbackAfter at 2, the third mismatch ends the loop.
    if (mismatches > fallbackAfter) co_return errPermissionDenied;
  }
}

// The site's bytes reach the client through hw, whose sums the client's proof is compared with.
// The task for that direction starts before the client's records are copied, because the client
// needs the site's answers to go on with its handshake.
awaitable<Result<ConnPtr>> serverV2(Context ctx, ConnPtr client, ServerConfigPtr cfg) {
  auto hello = co_await readFrame(*client);
  if (!hello) co_return Errorf("shadow-tls: read client handshake: %w", hello.error());
  HandshakeConfig chosen = cfg->handshake;
  // A hello without a readable name is no error here; the default handshake server is used.
  if (auto name = extractServerName(*hello); name) {
    if (auto it = cfg->handshakeForServerName.find(*name); it != cfg->handshakeForServerName.end()) chosen = it->second;
  }
  auto hsr = co_await dial(ctx, chosen);
  if (!hsr) co_return Errorf("shadow-tls: dial handshake server: %w", hsr.error());
  ConnPtr hs = *hsr;

  auto hw = std::make_shared<HashWriteConn>(client, cfg->password);
  auto s2c = std::make_shared<ResultQueue>(1);
  Spawn([](std::shared_ptr<ResultQueue> q, ConnPtr src, ConnPtr dst) -> awaitable<void> {
    auto r = co_await CopyStream(src, dst);
    q->TrySend({{}, false, r ? Error() : r.error()});
  }(s2c, hs, hw));

  // The hello has been consumed already. Putting it back makes it the first record that the copy
  // loop forwards to the site.
  ConnPtr clientIn = WithPrefix(client, std::move(*hello));
  auto first = co_await copyUntilHandshakeFinishedV2(hs, clientIn, hw, 2);
  if (!first && Is(first.error(), errPermissionDenied)) {
    log::Warnln("[ShadowTLS] fallback connection");
    hw->Fallback();
    auto c2s = std::make_shared<ResultQueue>(1);
    Spawn([](std::shared_ptr<ResultQueue> q, ConnPtr src, ConnPtr dst) -> awaitable<void> {
      auto r = co_await CopyStream(src, dst);
      q->TrySend({{}, true, r ? Error() : r.error()});
    }(c2s, clientIn, hs));
    // Whichever direction ends first is finished first: a failure closes both, a clean end
    // half-closes its destination so the other direction can still drain.
    auto any = std::make_shared<ResultQueue>(2);
    // Merges the two queues into one, so that the loop below can handle the directions in the
    // order in which they end.
    auto forward = [](std::shared_ptr<ResultQueue> from, std::shared_ptr<ResultQueue> to) -> awaitable<void> {
      auto r = co_await from->Receive();
      to->TrySend(std::move(*r));
    };
    Spawn(forward(c2s, any));
    Spawn(forward(s2c, any));
    Error c2sErr, s2cErr;
    for (int i = 0; i < 2; i++) {
      auto r = co_await any->Receive();
      ConnPtr dst = r->client ? hs : client;
      if (r->err) {
        (void)client->Close();
        (void)hs->Close();
      } else {
        closeWrite(dst);
      }
      (r->client ? c2sErr : s2cErr) = r->err;
    }
    (void)hs->Close();
    // Errors of a normal close are filtered out, so a relay that just ended reports
    // errRelayedToFallback.
    if (auto e = joinCopyErrors({c2sErr, s2cErr})) co_return e;
    co_return errRelayedToFallback;
  }
  (void)hs->Close();
  (void)co_await s2c->Receive();
  // Looked at only after the site has been closed and its copy task has reported. From here on
  // nothing but the ShadowConn writes to the client, so no site bytes can fall between its
  // records.
  if (!first) co_return first.error();
  log::Debugln("[ShadowTLS] handshake finished");
  co_return ConnPtr(std::make_shared<ShadowConn>(client, std::move(*first)));
}

// ---- version 3 ----------------------------------------------------------------------------

HandshakeConfig selectV3Handshake(const ServerConfig& cfg, const std::string& name, bool proven) {
  // An exact entry wins, whatever the wildcard mode and whether or not the client is proven.
  if (auto it = cfg.handshakeForServerName.find(name); it != cfg.handshakeForServerName.end()) return it->second;
  // In the authed mode a client without proof gets the default server, so only proven clients can
  // choose the destination by name.
  if (cfg.wildcardSNI == WildcardSNIOff || (cfg.wildcardSNI == WildcardSNIAuthed && !proven)) return cfg.handshake;
  // A name with a colon is taken as an IPv6 address, which needs brackets in front of a port.
  std::string host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
  return HandshakeConfig{host + ":443", cfg.handshake.DialContext};
}

// Puts the consumed hello back so that the site sees the whole stream. No path returns a
// connection, which is why callers may read r.error() unchecked; the same holds for relayBoth.
awaitable<Result<ConnPtr>> relayFallback(Context ctx, ConnPtr client, std::vector<uint8_t> hello,
                                         HandshakeConfig chosen) {
  auto hs = co_await dial(ctx, chosen);
  if (!hs) co_return Errorf("shadow-tls: dial fallback server: %w", hs.error());
  auto r = co_await common::net::RelayContext(ctx, WithPrefix(client, std::move(hello)), *hs);
  if (!r) co_return r.error();
  co_return errRelayedToFallback;
}

awaitable<Result<ConnPtr>> relayBoth(Context ctx, ConnPtr client, ConnPtr hs) {
  auto r = co_await common::net::RelayContext(ctx, client, hs);
  if (!r) co_return r.error();
  co_return errRelayedToFallback;
}

// The client's records go to the handshake server until one carries the data tag.
awaitable<Result<std::vector<uint8_t>>> copyByFrameUntilHMACMatches(ConnPtr client, ConnPtr hs,
                                                                    std::shared_ptr<HMAC> verify, HMAC reset) {
  // Each candidate is checked from a fresh copy of reset, so the tag does not depend on how many
  // handshake records went by before it. Records that do not match belong to the handshake with
  // the site and are passed on.
  for (;;) {
    auto f = co_await readFrame(*client);
    if (!f) co_return Errorf("shadow-tls: read client record: %w", f.error());
    auto rec = std::span<const uint8_t>(*f);
    if (rec[0] == kApplicationData && rec.size() > 9) {
      *verify = reset;
      verify->Write(rec.subspan(9));
      auto sum = verify->Sum();
      if (Equal(std::span<const uint8_t>(sum.data(), 4), rec.subspan(5, 4))) {
        *verify = reset;
        // Leaves the state as verifyApplicationData would with chain set, payload first and then
        // tag, so that VerifiedConn can check the second data record with it.
        verify->Write(rec.subspan(9));
        verify->Write(rec.subspan(5, 4));
        co_return std::vector<uint8_t>(rec.begin() + 9, rec.end());
      }
    }
    if (auto w = co_await hs->Write(rec); !w) co_return Errorf("shadow-tls: write client record: %w", w.error());
  }
}

// The site's encrypted records go to the client scrambled and tagged, so the client can tell
// this server from the site itself.
awaitable<Result<void>> copyByFrameWithModification(ConnPtr hs, ConnPtr client, std::string password,
                                                    std::array<uint8_t, 32> serverRandom, HMAC tagger) {
  const auto key = kdf(password, serverRandom);
  for (;;) {
    auto f = co_await readFrame(*hs);
    if (!f) co_return Errorf("shadow-tls: read server record: %w", f.error());
    auto& rec = *f;
    // Other record types go through unchanged and do not enter the tag chain, just as
    // StreamWrapper leaves them out on its side.
    if (rec[0] != kApplicationData) {
      if (auto w = co_await client->Write(rec); !w) co_return Errorf("shadow-tls: write server record: %w", w.error());
      continue;
    }
    const size_t n = rec.size() - kHeaderLen;
    // Makes room for the tag between header and payload. For n = 100 the header says 104 and the
    // whole record has 109 bytes.
    std::vector<uint8_t> out(kHeaderLen + 4 + n);
    out[0] = kApplicationData;
    out[1] = rec[1];
    out[2] = rec[2];
    out[3] = uint8_t((n + 4) >> 8);
    out[4] = uint8_t(n + 4);
    for (size_t i = 0; i < n; i++) out[kHeaderLen + 4 + i] = rec[kHeaderLen + i] ^ key[i % 32];
    // The tag covers the scrambled bytes of this and all earlier data records. The tag itself is
    // not fed back, and StreamWrapper's running HMAC leaves it out as well.
    tagger.Write(std::span<const uint8_t>(out).subspan(kHeaderLen + 4));
    auto sum = tagger.Sum();
    std::copy_n(sum.begin(), 4, out.begin() + kHeaderLen);
    if (auto w = co_await client->Write(out); !w)
      co_return Errorf("shadow-tls: write modified server record: %w", w.error());
  }
}

// Runs both directions until the first one ends, which settles the outcome: either the client has
// sent its first tagged record or the handshake has failed. The task writes through verify, so the
// caller may read it only after this returns.
awaitable<Result<std::vector<uint8_t>>> relayV3Handshake(ConnPtr client, ConnPtr hs, std::string password,
                                                         std::array<uint8_t, 32> serverRandom, HMAC tagger,
                                                         std::shared_ptr<HMAC> verify, HMAC reset) {
  auto q = std::make_shared<ResultQueue>(2);
  Spawn([](std::shared_ptr<ResultQueue> q, ConnPtr client, ConnPtr hs, std::shared_ptr<HMAC> verify,
           HMAC reset) -> awaitable<void> {
    auto r = co_await copyByFrameUntilHMACMatches(client, hs, verify, reset);
    if (r) {
      q->TrySend({std::move(*r), true, Error()});
    } else {
      q->TrySend({{}, true, r.error()});
    }
  }(q, client, hs, verify, reset));
  Spawn([](std::shared_ptr<ResultQueue> q, ConnPtr hs, ConnPtr client, std::string password,
           std::array<uint8_t, 32> sr, HMAC tagger) -> awaitable<void> {
    auto r = co_await copyByFrameWithModification(hs, client, password, sr, tagger);
    q->TrySend({{}, false, r ? Error() : r.error()});
  }(q, hs, client, password, serverRandom, tagger));

  auto first = co_await q->Receive();
  (void)hs->Close();
  // Closing the site ends the other task. Its result is awaited so that no more modified records
  // are written to the client once the tunnel has begun.
  if (first->client && !first->err) {
    (void)co_await q->Receive();
    co_return std::move(first->data);
  }
  // The client's task may be waiting for data that never comes, and closing the site would not
  // wake it.
  DeadlineNow(client);
  auto second = co_await q->Receive();
  if (first->err) co_return first->err;
  if (second->err) co_return second->err;
  co_return errRelayedToFallback;
}

// Returns the tunnel with the user's name. Up to the relay of the handshake, the code handles
// records one by one, since the server random has to be taken from the site's first answer before
// any tag can be computed.
awaitable<Result<std::pair<ConnPtr, std::string>>> serverV3(Context ctx, ConnPtr client, ServerConfigPtr cfg) {
  using Out = std::pair<ConnPtr, std::string>;
  auto hello = co_await readFrame(*client);
  if (!hello) co_return Errorf("shadow-tls: read client handshake: %w", hello.error());
  auto name = extractServerName(*hello);
  if (!name) co_return Errorf("shadow-tls: extract server name: %w", name.error());
  auto user = verifyClientHello(*hello, cfg->users);
  // The choice depends on the outcome of the check, because the authed wildcard mode treats proven
  // clients differently.
  HandshakeConfig chosen = selectV3Handshake(*cfg, *name, bool(user));
  // An unproven client is not refused but relayed to the chosen site, so what it sees are the
  // site's own answers.
  if (!user) {
    log::Warnln("[ShadowTLS] client hello verify failed: %v", user.error());
    auto r = co_await relayFallback(ctx, client, std::move(*hello), chosen);
    co_return r.error();
  }
  log::Debugln("[ShadowTLS] client hello verify success");
  const User& u = cfg->users[*user];

  auto hsr = co_await dial(ctx, chosen);
  if (!hsr) co_return Errorf("shadow-tls: dial handshake server: %w", hsr.error());
  ConnPtr hs = *hsr;
  // Closes the site's connection on each way out, early errors included.
  struct Closer {
    ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{hs};

  if (auto w = co_await hs->Write(*hello); !w) co_return Errorf("shadow-tls: write client handshake: %w", w.error());
  auto sh = co_await readFrame(*hs);
  if (!sh) co_return Errorf("shadow-tls: read server handshake: %w", sh.error());
  // Goes out unmodified, as the client needs the random in it to compute the key and the tags for
  // the records that follow.
  if (auto w = co_await client->Write(*sh); !w) co_return Errorf("shadow-tls: write server handshake: %w", w.error());

  const auto& rec = *sh;
  // Without a full ServerHello there is no random to build tags from, so the rest is copied both
  // ways. The hello and this answer have been delivered already and need no prefix.
  if (rec.size() < 43 || rec[0] != kHandshake || rec[5] != 2) {
    log::Warnln("[ShadowTLS] server random extract failed, will copy bidirectional");
    auto r = co_await relayBoth(ctx, client, hs);
    co_return r.error();
  }
  // Only strict mode insists on TLS 1.3; otherwise an older version goes on to the tagged relay.
  if (cfg->strictMode && !isServerHelloSupportTLS13(rec)) {
    log::Warnln("[ShadowTLS] TLS 1.3 is not supported, will copy bidirectional");
    auto r = co_await relayBoth(ctx, client, hs);
    co_return r.error();
  }
  std::array<uint8_t, 32> sr;
  std::copy_n(rec.begin() + 11, 32, sr.begin());
  if (log::Level() == log::LogLevel::kDebug)
    log::Debugln("[ShadowTLS] client authenticated, server random extracted: %s", Hex(sr));

  // All states start from the password and the server random, which ties the tags to this one
  // handshake. The added letter separates the directions, S for records to the client and C for
  // records from it, so a record sent one way does not verify the other way. The tagger has no
  // letter and serves the site's records.
  HMAC tagger(u.Password), add(u.Password), reset(u.Password);
  tagger.Write(sr);
  add.Write(sr);
  add.Write("S");
  reset.Write(sr);
  reset.Write("C");
  auto verify = std::make_shared<HMAC>(reset);

  auto first = co_await relayV3Handshake(client, hs, u.Password, sr, tagger, verify, reset);
  if (!first) co_return Errorf("shadow-tls: relay handshake: %w", first.error());
  log::Debugln("[ShadowTLS] handshake relay finished");
  // verify has already taken in the first data record, whose payload is handed over as first data.
  // No ignore chain is needed here, as that one is for the side that receives leftover site
  // records.
  co_return Out{std::make_shared<VerifiedConn>(client, add, *verify, std::nullopt, std::move(*first)), u.Name};
}

// ---- hello readers ------------------------------------------------------------------------

namespace {
// Reads a two-byte list length, then entries of a type byte, a two-byte length and the name. An
// 11-byte name makes a list of 14 in an extension of 16 bytes. The first non-empty entry of type
// 0, a host name, is returned.
Result<std::string> parseServerNameExtension(std::span<const uint8_t> d) {
  if (d.size() < 2) return ErrUnexpectedEOF;
  const size_t listLen = BE16(d, 0);
  if (2 + listLen > d.size()) return ErrUnexpectedEOF;
  auto list = d.subspan(2, listLen);
  while (!list.empty()) {
    if (list.size() < 3) return ErrUnexpectedEOF;
    const uint8_t type = list[0];
    const size_t len = BE16(list, 1);
    if (3 + len > list.size()) return ErrUnexpectedEOF;
    if (type == 0 && len > 0) return std::string(reinterpret_cast<const char*>(list.data() + 3), len);
    list = list.subspan(3 + len);
  }
  return NewError("shadow-tls: ClientHello has no host name");
}
}  // namespace

// Steps over the variable fields of the ClientHello to reach its extensions. The whole message has
// to fit into this one record, because no further record is read to complete it.
Result<std::string> extractServerName(std::span<const uint8_t> r) {
  if (r.size() < 9 || r[0] != kHandshake || r[5] != 1) return NewError("shadow-tls: invalid ClientHello");
  const size_t hsLen = size_t(r[6]) << 16 | size_t(r[7]) << 8 | r[8];
  auto body = r.subspan(9);
  if (body.size() < hsLen) return ErrUnexpectedEOF;
  body = body.first(hsLen);
  if (body.size() <= 34) return ErrUnexpectedEOF;
  // Version and random fill bytes 0 to 33, so the session ID length is at 34. With a 32-byte ID
  // the cipher suites start at 67, then come the compression methods, each field led by its own
  // length.
  size_t pos = 35 + body[34];
  if (pos + 2 > body.size()) return ErrUnexpectedEOF;
  pos += 2 + BE16(body, pos);
  if (pos + 1 > body.size()) return ErrUnexpectedEOF;
  pos += 1 + body[pos];
  if (pos > body.size()) return ErrUnexpectedEOF;
  // A hello may end right after the compression methods, so this means no extensions and not a cut
  // message.
  if (pos == body.size()) return NewError("shadow-tls: ClientHello has no SNI");
  if (pos + 2 > body.size()) return ErrUnexpectedEOF;
  const size_t extLen = BE16(body, pos);
  pos += 2;
  if (pos + extLen > body.size()) return ErrUnexpectedEOF;
  auto ext = body.subspan(pos, extLen);
  while (ext.size() >= 4) {
    const uint16_t type = uint16_t(BE16(ext, 0));
    const size_t len = BE16(ext, 2);
    // An extension longer than what is left ends the search, which then reports a missing SNI.
    if (4 + len > ext.size()) break;
    if (type == 0) return parseServerNameExtension(ext.subspan(4, len));
    ext = ext.subspan(4 + len);
  }
  return NewError("shadow-tls: ClientHello has no SNI");
}

// Looks for the user whose password produces the tag in the last four bytes of the session ID. The
// ID fills 44 to 75, so the tag is at 72. The result is an index into users; where two share a
// password, the earlier one is returned.
Result<size_t> verifyClientHello(std::span<const uint8_t> r, const std::vector<User>& users) {
  if (r.size() < 76) return ErrUnexpectedEOF;
  if (r[0] != kHandshake || r[5] != 1) return NewError("shadow-tls: unexpected ClientHello record");
  // The offsets below hold only for a 32-byte session ID.
  if (r[43] != 32) return NewError("shadow-tls: unexpected session ID length");
  static constexpr uint8_t kZero[4] = {};
  for (size_t i = 0; i < users.size(); i++) {
    HMAC h(users[i].Password);
    // The record header is left out: 67 bytes from offset 5 end at 71, right before the tag. Four
    // zeros take the tag's place, as a tag cannot cover its own value, and the rest follows from
    // 76.
    h.Write(r.subspan(5, 67));
    h.Write(std::span<const uint8_t>(kZero, 4));
    h.Write(r.subspan(76));
    auto sum = h.Sum();
    if (Equal(std::span<const uint8_t>(sum.data(), 4), r.subspan(72, 4))) return i;
  }
  return NewError("shadow-tls: ClientHello HMAC mismatch");
}

}  // namespace internal

// ---- entry points -------------------------------------------------------------------------

Result<ServerConfigPtr> NewServerConfig(int version, std::string password, std::vector<User> users,
                                        HandshakeConfig handshake,
                                        std::map<std::string, HandshakeConfig> handshakeForServerName, bool strictMode,
                                        int wildcardSNI) {
  if (version < 1 || version > 3) return Errorf("shadow-tls: unknown protocol version: %d", version);
  if (version == 3 && users.empty()) return NewError("shadow-tls: at least one user is required");
  if (wildcardSNI < 0 || wildcardSNI > 2) return NewError("shadow-tls: invalid wildcard SNI mode");
  // A default server may be missing only in version 3 with a wildcard mode on, where the
  // destination can come from the client's server name.
  if (!handshake.valid() && !(version == 3 && wildcardSNI != WildcardSNIOff))
    return NewError("shadow-tls: missing default handshake information");
  // Checked here so that a bad entry is reported when the config is built and not when a client
  // first asks for that name.
  for (const auto& [name, hs] : handshakeForServerName) {
    if (!hs.valid()) return Errorf("shadow-tls: invalid handshake for server name %q", name);
  }
  auto c = std::make_shared<ServerConfig>();
  c->version = version;
  c->password = std::move(password);
  c->users = std::move(users);
  c->handshake = std::move(handshake);
  c->handshakeForServerName = std::move(handshakeForServerName);
  c->strictMode = strictMode;
  c->wildcardSNI = wildcardSNI;
  return ServerConfigPtr(std::move(c));
}

awaitable<Result<ConnPtr>> Server(Context ctx, ConnPtr conn, ServerConfigPtr cfg) {
  if (!conn || !cfg) co_return NewError("shadow-tls: nil connection or server config");
  switch (cfg->version) {
    case 1:
      co_return co_await serverV1(ctx, conn, cfg);
    case 2:
      co_return co_await serverV2(ctx, conn, cfg);
    case 3: {
      auto r = co_await serverV3(ctx, conn, cfg);
      if (!r) co_return r.error();
      // A user without a name gets the bare connection, so this layer adds nothing for
      // UserFromConn to find.
      if (r->second.empty()) co_return r->first;
      co_return ConnPtr(std::make_shared<AuthenticatedConn>(r->first, r->second));
    }
    default:
      co_return Errorf("shadow-tls: unknown protocol version: %d", cfg->version);
  }
}

// Looks through the wrapped connections for the one that serverV3's result was put into. Versions
// 1 and 2 add no such layer, so they give no user name.
std::optional<std::string> UserFromConn(const ConnPtr& conn) {
  auto a = common::net::FindUpstream<AuthenticatedConn>(conn);
  if (!a) return std::nullopt;
  return a->user();
}

}  // namespace engine::transport::shadowtls
