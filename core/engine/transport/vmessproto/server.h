#pragma once
// The VMess protocol server: users by id, each with its alter ids, authenticate requests under
// the AEAD header (an encrypted authentication id with its time, a sealed header) or the legacy
// one (HMAC-MD5 of a second under an id, an AES-128-CFB header); a request gives a stream whose
// first write carries the response header, a UDP flow (one datagram per chunk) or a stream for
// the multiplexing server.
//
//   auto s = Server::New({ca::Now});
//   s->UpdateUsers(names, ids, alterIds);   // "vmess user %q has an empty uuid"
//   s->Start();                             // the legacy table task, when an alter id is above 0
//   auto req = co_await s->Accept(conn);    // a refused request is an error; nothing is written
//   s->Close();
//
// Replays are refused: an AEAD authentication id is kept for 120 s, the key, IV and response
// byte of a legacy request for 3 minutes.

#include <array>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/common/socket/conn.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/vmessproto/client.h"

namespace engine::transport::vmessproto {

// How far a request's time may lie from the server's clock, and how long what a request
// showed is remembered to refuse its replay.
inline constexpr std::chrono::seconds kTimeWindow{120};
inline constexpr std::chrono::seconds kAuthIDKept{120};
inline constexpr std::chrono::seconds kLegacySessionKept{180};
// The legacy table covers the window around the time it was made; it is made again this often.
inline constexpr std::chrono::seconds kLegacyRefresh{10};

// Keys seen within a time to live: a key shown again before its time ran out is refused.
class ReplayStore {
 public:
  explicit ReplayStore(std::chrono::seconds ttl) : ttl_(ttl) {}
  // False when key was seen within the time to live; otherwise remembers it from now.
  bool Add(std::string key, std::chrono::system_clock::time_point now);
  size_t Size() const { return keys_.size(); }

 private:
  std::chrono::seconds ttl_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> keys_;
  std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> order_;
};

struct ServerRequest {
  std::string user;  // the name of the user it authenticated as
  Command command = Command::kTCP;
  NetAddr destination;  // absent for the multiplex command
  bool aead = true;
  ConnPtr stream;         // TCP and multiplex: the body as a stream
  PacketConnPtr packets;  // UDP: one datagram per chunk
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Options {
    Clock Now;  // null: the system clock
  };
  static std::shared_ptr<Server> New(Options opts);
  ~Server();

  // Three lists of equal length. An id text that is no UUID stands for its name-based UUID; an
  // empty one is refused (anyone can compute the id of the empty text). A later user with the
  // same id replaces the earlier one.
  Result<void> UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                           const std::vector<int>& alterIds);
  // Makes the legacy table and starts its refresh task when some user has alter ids.
  Result<void> Start();
  // Stops the refresh task.
  void Close();

  // Authenticates and reads one request header from conn.
  awaitable<Result<ServerRequest>> Accept(ConnPtr conn);

  // Makes the legacy table for the clock's current second (the task calls it; tests too).
  void RefreshLegacy();
  bool RefreshRunning() const { return refreshing_; }

 private:
  struct User;
  Server() = default;
  std::chrono::system_clock::time_point Now() const;
  int64_t NowSeconds() const;
  const User* MatchAEAD(const uint8_t* authID, int64_t now);
  awaitable<Result<ServerRequest>> ReadAEAD(ConnPtr conn, const User& user, const uint8_t* authID);
  awaitable<Result<ServerRequest>> ReadLegacy(ConnPtr conn, const User& user, int64_t ts);
  static Result<ServerRequest> Finish(ConnPtr conn, std::string user, std::span<const uint8_t> header, bool aead);
  static awaitable<void> RefreshTask(std::weak_ptr<Server> self);

  Options opts_;
  std::vector<std::shared_ptr<User>> users_;
  // HMAC-MD5 of each second of the window under each id -> the user and the second.
  struct LegacyEntry {
    const User* user;
    int64_t ts;
  };
  std::unordered_map<std::string, LegacyEntry> legacy_;
  bool hasLegacy_ = false;
  bool refreshing_ = false;
  bool closed_ = false;
  // Replay stores, each expiring by the clock.
  ReplayStore authIDs_{kAuthIDKept}, sessions_{kLegacySessionKept};
};
using ServerPtr = std::shared_ptr<Server>;

// The response header of a request (before the first chunk): sealed under the AEAD header,
// AES-128-CFB under the legacy one (whose stream the CFB body continues in w).
Result<std::vector<uint8_t>> ResponseHeader(const RequestKeys& keys, bool aead, std::span<const uint8_t, 16> respKey,
                                            std::span<const uint8_t, 16> respIV, ChunkWriter& w);

}  // namespace engine::transport::vmessproto
