/*
 * Turns the first bytes of an accepted connection into a known user and an open request. Accept
 * reads 16 bytes and tries them against the table of legacy hashes, then under the users' AEAD
 * keys; the matching reader decrypts the header, and both readers end in Finish, which checks the
 * fields and wraps the connection. UpdateUsers has to come before Start, which makes no table and
 * no task unless a user has alter ids. The table holds plain pointers to users, so a new user list
 * empties it and RefreshLegacy fills it again. The replay stores are left alone by both.
 */
#include "core/engine/transport/vmessproto/server.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/vmessproto/conn.h"

namespace engine::transport::vmessproto {

namespace utils = common::utils;
using SysTime = std::chrono::system_clock::time_point;

namespace {

// The longest header a client writes: 38 fixed bytes, a port, a name of 255, 15 bytes of
// padding and the checksum.
constexpr size_t kMaxHeader = 38 + 3 + 256 + 15 + 4;

// Big-endian: {0x1F, 0x90} with n = 2 gives 0x1F90 = 8080. Above n = 8 the first bytes would be
// shifted out.
uint64_t ReadBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
void PutTime(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
// Puts no separator between the parts, which stays unambiguous because callers pass fixed lengths:
// 16 bytes for an authentication, 16 + 16 + 1 for a legacy session.
std::string StoreKey(std::span<const uint8_t> a, std::span<const uint8_t> b = {}, std::span<const uint8_t> c = {}) {
  std::string k;
  k.reserve(a.size() + b.size() + c.size());
  k.append(reinterpret_cast<const char*>(a.data()), a.size());
  k.append(reinterpret_cast<const char*>(b.data()), b.size());
  k.append(reinterpret_cast<const char*>(c.data()), c.size());
  return k;
}

// The argument is a nibble from the wire and may have no enumerator; such a value leaves the
// switch and gives false.
bool KnownSecurity(uint8_t s) {
  switch (Security(s)) {
    case Security::kAES128CFB:
    case Security::kAES128GCM:
    case Security::kChacha20Poly1305:
    case Security::kNone:
    case Security::kZero:
      return true;
  }
  return false;
}

}  // namespace

// Held by shared_ptr so that its address survives moves within the users vector; the legacy table
// points at it.
struct Server::User {
  std::string name;
  utils::UUID id;
  int alterId = 0;
  std::array<uint8_t, 16> cmdKey{};
  EvpCtx authID;                   // AES-128-ECB decryption of authentication ids
  // Empty when alterId is 0, which keeps the user out of the legacy table.
  std::vector<utils::UUID> alters;  // the legacy ids: the user id, then its alter ids
};

// Entries queue in order of expiry as long as now does not go back, so expired ones are dropped
// from the front alone. With a ttl of 120 s, a key added at second 1000 is refused through 1119
// and accepted again at 1120. A refusal does not extend the time.
bool ReplayStore::Add(std::string key, SysTime now) {
  while (!order_.empty() && order_.front().first <= now) {
    auto it = keys_.find(order_.front().second);
    // A key added again has a later expiry in the map; its old queue entry must not remove it.
    if (it != keys_.end() && it->second == order_.front().first) keys_.erase(it);
    order_.pop_front();
  }
  auto it = keys_.find(key);
  if (it != keys_.end() && it->second > now) return false;
  const SysTime until = now + ttl_;
  keys_[key] = until;
  order_.emplace_back(until, std::move(key));
  return true;
}

std::shared_ptr<Server> Server::New(Options opts) {
  auto s = std::shared_ptr<Server>(new Server());
  s->opts_ = std::move(opts);
  return s;
}

Server::~Server() { closed_ = true; }

SysTime Server::Now() const { return opts_.Now ? opts_.Now() : std::chrono::system_clock::now(); }

int64_t Server::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

// Builds the new list aside and moves it in at the end, so an error leaves the current users and
// table in force.
Result<void> Server::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                                 const std::vector<int>& alterIds) {
  if (names.size() != ids.size() || ids.size() != alterIds.size()) return NewError("vmess: user lists differ in length");
  std::vector<std::shared_ptr<User>> users;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty()) return Errorf("vmess user %q has an empty uuid", names[i]);
    auto u = std::make_shared<User>();
    u->name = names[i];
    u->id = utils::UUIDMap(ids[i]);
    u->alterId = std::max(0, alterIds[i]);
    u->cmdKey = CmdKey(u->id);
    auto k = KDF16(u->cmdKey, {Bytes(kAuthIDKey)});
    u->authID.reset(EVP_CIPHER_CTX_new());
    if (!u->authID || EVP_DecryptInit_ex(u->authID.get(), EVP_aes_128_ecb(), nullptr, k.data(), nullptr) != 1)
      return NewError("vmess: cipher set-up failed");
    // With padding on, EVP_DecryptUpdate holds back the last block, and a single 16-byte id would
    // give no output.
    EVP_CIPHER_CTX_set_padding(u->authID.get(), 0);
    if (u->alterId > 0) {
      u->alters = AlterIDs(u->id, u->alterId);
      // A legacy request may also be hashed under the user's own id, so it joins the ids that
      // RefreshLegacy goes through.
      u->alters.insert(u->alters.begin(), u->id);
    }
    // Kept by id: a later user with the same id takes its place.
    auto same = std::find_if(users.begin(), users.end(), [&](const auto& o) { return o->id == u->id; });
    if (same != users.end()) users.erase(same);
    users.push_back(std::move(u));
  }
  users_ = std::move(users);
  hasLegacy_ = std::any_of(users_.begin(), users_.end(), [](const auto& u) { return u->alterId > 0; });
  // The entries point at users of the replaced list; the table stays empty until RefreshLegacy
  // runs again.
  legacy_.clear();
  return Ok();
}

// Makes the table at once because the task sleeps before its first refresh. The refreshing_ flag
// keeps a second call from starting a second task.
Result<void> Server::Start() {
  if (!hasLegacy_ || refreshing_) return Ok();
  RefreshLegacy();
  refreshing_ = true;
  Spawn(RefreshTask(weak_from_this()));
  return Ok();
}

// The task sees closed_ when it next wakes, up to kLegacyRefresh later, and refreshing_ stays true
// until then.
void Server::Close() {
  closed_ = true;
  legacy_.clear();
}

// Holds a weak pointer while asleep, so the task does not keep the server alive; the strong one
// lasts for one pass of the loop.
awaitable<void> Server::RefreshTask(std::weak_ptr<Server> weak) {
  for (;;) {
    co_await SleepFor(kLegacyRefresh);
    auto self = weak.lock();
    if (!self || self->closed_) {
      if (self) self->refreshing_ = false;
      co_return;
    }
    self->RefreshLegacy();
  }
}

// Computes one hash per id and second: 120 s either way makes 241 entries for each id, so that
// Accept needs a single look-up.
void Server::RefreshLegacy() {
  if (closed_ || !hasLegacy_) return;
  const int64_t now = NowSeconds();
  const int64_t window = kTimeWindow.count();
  std::unordered_map<std::string, LegacyEntry> table;
  for (const auto& u : users_) {
    for (const auto& id : u->alters) {
      for (int64_t ts = now - window; ts <= now + window; ++ts) {
        uint8_t tb[8];
        PutTime(tb, uint64_t(ts));
        auto mac = HmacMD5(id.bytes, std::span<const uint8_t>(tb, 8));
        table.emplace(StoreKey(mac), LegacyEntry{u.get(), ts});
      }
    }
  }
  legacy_ = std::move(table);
}

// The id does not say whose it is, so the users' keys are tried in turn. A wrong key gives noise,
// which the CRC over the first 12 bytes weeds out; the first 8 are the time. With now = 1000,
// times 880 to 1120 pass.
const Server::User* Server::MatchAEAD(const uint8_t* authID, int64_t now) {
  for (const auto& u : users_) {
    uint8_t id[16];
    int len = 0;
    if (EVP_DecryptUpdate(u->authID.get(), id, &len, authID, 16) != 1 || len != 16) continue;
    if (uint32_t(ReadBE(id + 12, 4)) != Crc32(std::span<const uint8_t>(id, 12))) continue;
    const int64_t ts = int64_t(ReadBE(id, 8));
    if (ts < now - kTimeWindow.count() || ts > now + kTimeWindow.count()) continue;
    return u.get();
  }
  return nullptr;
}

awaitable<Result<ServerRequest>> Server::Accept(ConnPtr conn) {
  uint8_t auth[16];
  if (auto r = co_await ReadFull(*conn, std::span<uint8_t>(auth, 16)); !r) co_return r.error();
  // A legacy hash is one table look-up; the AEAD id is opened under each user's key.
  if (!legacy_.empty()) {
    auto it = legacy_.find(StoreKey(std::span<const uint8_t>(auth, 16)));
    if (it != legacy_.end() && CRYPTO_memcmp(it->first.data(), auth, 16) == 0) {
      co_return co_await ReadLegacy(std::move(conn), *it->second.user, it->second.ts);
    }
  }
  const User* user = MatchAEAD(auth, NowSeconds());
  if (!user) co_return NewError("vmess: invalid user");
  // Recorded only after a user matched, so unknown ids do not fill the store. The id stays
  // recorded even if the header then fails.
  if (!authIDs_.Add(StoreKey(std::span<const uint8_t>(auth, 16)), Now())) co_return NewError("vmess: replayed request");
  co_return co_await ReadAEAD(std::move(conn), *user, auth);
}

// The id as received and the nonce go into each key and IV of the header, and the id is the
// additional data as well, so a header opens only beside the id it was sealed with.
awaitable<Result<ServerRequest>> Server::ReadAEAD(ConnPtr conn, const User& user, const uint8_t* authID) {
  // Hold what the header needs: a later UpdateUsers may drop the user.
  const std::array<uint8_t, 16> cmdKey = user.cmdKey;
  const std::string name = user.name;
  uint8_t rest[2 + kTagSize + 8];  // sealed length, then the nonce
  if (auto r = co_await ReadFull(*conn, std::span<uint8_t>(rest, sizeof(rest))); !r) co_return r.error();
  std::span<const uint8_t> aid(authID, 16), nonce(rest + 2 + kTagSize, 8);
  auto la = Aead::New(Aead::Kind::kAES128GCM, KDF16(cmdKey, {Bytes(kHeaderLenKey), aid, nonce}));
  if (!la) co_return la.error();
  auto ln = KDF(cmdKey, {Bytes(kHeaderLenIV), aid, nonce});
  // Opened in place: rest starts with the plain length only once this has succeeded.
  if (auto r = la->Open(ln.data(), rest, 2 + kTagSize, aid); !r) co_return r.error();
  const size_t len = size_t(ReadBE(rest, 2));
  // The least is the fixed part and the checksum, without address or padding; the upper bound
  // keeps the next read within h.
  if (len < 38 + 4 || len > kMaxHeader) co_return NewError("vmess: bad header length");
  uint8_t h[kMaxHeader + kTagSize];
  if (auto r = co_await ReadFull(*conn, std::span<uint8_t>(h, len + kTagSize)); !r) co_return r.error();
  auto ha = Aead::New(Aead::Kind::kAES128GCM, KDF16(cmdKey, {Bytes(kHeaderKey), aid, nonce}));
  if (!ha) co_return ha.error();
  auto hn = KDF(cmdKey, {Bytes(kHeaderIV), aid, nonce});
  if (auto r = ha->Open(hn.data(), h, len + kTagSize, aid); !r) co_return r.error();
  co_return Finish(std::move(conn), name, std::span<const uint8_t>(h, len), true);
}

// Decrypts in pieces, because each length lies in bytes that must be decrypted first. For a host
// name of 11 bytes and 5 bytes of padding, have goes 38, 41, 42, 53, 62.
awaitable<Result<ServerRequest>> Server::ReadLegacy(ConnPtr conn, const User& user, int64_t ts) {
  const std::array<uint8_t, 16> cmdKey = user.cmdKey;
  const std::string name = user.name;
  uint8_t tb4[32];
  // The IV is the MD5 of the time written four times, so ts must be the second the hash was made
  // with, not the current one.
  for (int j = 0; j < 4; ++j) PutTime(tb4 + 8 * j, uint64_t(ts));
  auto iv = MD5(std::span<const uint8_t>(tb4, 32));
  auto cfb = CfbStream::New(cmdKey, iv, false);
  if (!cfb) co_return cfb.error();
  uint8_t h[kMaxHeader];
  size_t have = 0;
  // The header has no length: it is read as its fields say.
  auto more = [&](size_t n) -> awaitable<Result<void>> {
    if (have + n > sizeof(h)) co_return NewError("vmess: bad header length");
    if (auto r = co_await ReadFull(*conn, std::span<uint8_t>(h + have, n)); !r) co_return r.error();
    // One cipher stream runs over the whole header, so each piece is decrypted once and in order.
    cfb->XorInPlace(h + have, n);
    have += n;
    co_return Ok();
  };
  if (auto r = co_await more(38); !r) co_return r.error();
  if (Command(h[37]) != Command::kMux) {
    if (auto r = co_await more(3); !r) co_return r.error();
    const uint8_t atyp = h[40];
    // An unknown type reads no address here; Finish refuses it.
    size_t alen = atyp == 1 ? 4 : atyp == 3 ? 16 : 0;
    if (atyp == 2) {
      if (auto r = co_await more(1); !r) co_return r.error();
      alen = h[41];
    }
    if (auto r = co_await more(alen); !r) co_return r.error();
  }
  if (auto r = co_await more(size_t(h[35] >> 4) + 4); !r) co_return r.error();
  // The same key, IV and response byte within the session time is a replay.
  if (!sessions_.Add(StoreKey(std::span<const uint8_t>(h + 17, 16), std::span<const uint8_t>(h + 1, 16),
                         std::span<const uint8_t>(h + 33, 1)),
                     Now())) {
    co_return NewError("vmess: replayed request");
  }
  co_return Finish(std::move(conn), name, std::span<const uint8_t>(h, have), false);
}

// Both readers end here with the plain header. The bytes of h need to live only during the call,
// as what is kept is copied out.
Result<ServerRequest> Server::Finish(ConnPtr conn, std::string user, std::span<const uint8_t> h, bool aead) {
  if (h.size() < 38 + 4) return NewError("vmess: short header");
  if (h[0] != 1) return Errorf("vmess: invalid version %d", int(h[0]));
  const size_t check = h.size() - 4;
  // CFB has no tag, so under a legacy header this sum is what catches garbled bytes before the
  // fields are used.
  if (uint32_t(ReadBE(h.data() + check, 4)) != Fnv1a32(h.first(check))) return NewError("vmess: invalid checksum");
  RequestKeys keys;
  std::memcpy(keys.iv.data(), &h[1], 16);
  std::memcpy(keys.key.data(), &h[17], 16);
  keys.responseAuth = h[33];
  keys.option = h[34];
  if (!KnownSecurity(h[35] & 0x0F)) return Errorf("vmess: unknown security type %d", int(h[35] & 0x0F));
  keys.security = Security(h[35] & 0x0F);
  // One byte holds two fields: 0x53 is 5 bytes of padding and security 3.
  const size_t padding = h[35] >> 4;
  const uint8_t cmd = h[37];
  if (cmd != uint8_t(Command::kTCP) && cmd != uint8_t(Command::kUDP) && cmd != uint8_t(Command::kMux))
    return Errorf("vmess: unknown command %d", int(cmd));
  keys.command = Command(cmd);
  ServerRequest req;
  req.user = std::move(user);
  req.command = keys.command;
  req.aead = aead;
  size_t off = 38;
  if (keys.command != Command::kMux) {
    // These three bytes lie within h even when it has just 42; they then overlap the checksum, and
    // the address tests against check fail.
    const uint16_t port = uint16_t(ReadBE(&h[off], 2));
    const uint8_t atyp = h[off + 2];
    off += 3;
    const std::string net = keys.command == Command::kUDP ? "udp" : "tcp";
    if (atyp == 1 && off + 4 <= check) {
      req.destination = NetAddr(net, AddrPort(IP::FromBytes(h.subspan(off, 4)), port));
      off += 4;
    } else if (atyp == 3 && off + 16 <= check) {
      req.destination = NetAddr(net, AddrPort(IP::FromBytes(h.subspan(off, 16)), port));
      off += 16;
    } else if (atyp == 2 && off + 1 <= check && off + 1 + h[off] <= check) {
      const size_t len = h[off];
      req.destination = NetAddr::Host(net, std::string(reinterpret_cast<const char*>(&h[off + 1]), len), port);
      off += 1 + len;
    } else {
      return Errorf("vmess: invalid address type %d", int(atyp));
    }
  }
  // The fields must end exactly at the checksum: with an 11-byte name and 5 of padding, 38 + 3 +
  // 12 + 5 = 58 in a header of 62.
  if (off + padding != check) return NewError("vmess: header length mismatch");

  // Reading uses the request's own key and IV, writing uses the ones derived from them here.
  const auto respKey = ResponseKey(keys.key, aead);
  const auto respIV = ResponseKey(keys.iv, aead);
  auto r = ChunkReader::New(keys, keys.key, keys.iv);
  if (!r) return r.error();
  auto w = ChunkWriter::New(keys, respKey, respIV);
  if (!w) return w.error();
  // Has to run before w moves into the stream, since under a legacy header it hands w the cipher
  // state.
  auto response = ResponseHeader(keys, aead, respKey, respIV, *w);
  if (!response) return response.error();
  auto stream = StreamConn::ServerSide(std::move(conn), std::move(*response), keys, std::move(*w), std::move(*r));
  if (keys.command == Command::kUDP) {
    req.packets = NewStreamPacketConn(stream, req.destination);
  } else {
    req.stream = std::move(stream);
  }
  return req;
}

Result<std::vector<uint8_t>> ResponseHeader(const RequestKeys& keys, bool aead, std::span<const uint8_t, 16> respKey,
                                            std::span<const uint8_t, 16> respIV, ChunkWriter& w) {
  // The response byte of the request, no option, no command.
  uint8_t h[4] = {keys.responseAuth, 0, 0, 0};
  if (!aead) {
    auto cfb = CfbStream::New(respKey, respIV, true);
    if (!cfb) return cfb.error();
    cfb->XorInPlace(h, 4);
    // The body continues the cipher stream after these four bytes; a fresh one would start again
    // from respIV.
    w.ContinueCfb(std::move(*cfb));
    return std::vector<uint8_t>(h, h + 4);
  }
  std::vector<uint8_t> out(2 + kTagSize + 4 + kTagSize);
  out[0] = 0;
  out[1] = 4;
  auto la = Aead::New(Aead::Kind::kAES128GCM, KDF16(respKey, {Bytes(kRespLenKey)}));
  if (!la) return la.error();
  auto ln = KDF(respIV, {Bytes(kRespLenIV)});
  if (auto r = la->Seal(ln.data(), out.data(), 2); !r) return r.error();
  std::memcpy(out.data() + 2 + kTagSize, h, 4);
  auto pa = Aead::New(Aead::Kind::kAES128GCM, KDF16(respKey, {Bytes(kRespKey)}));
  if (!pa) return pa.error();
  auto pn = KDF(respIV, {Bytes(kRespIV)});
  if (auto r = pa->Seal(pn.data(), out.data() + 2 + kTagSize, 4); !r) return r.error();
  return out;
}

}  // namespace engine::transport::vmessproto
