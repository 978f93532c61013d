#pragma once
// The Sudoku handshake over a direct connection: the client picks a table and sends its hello
// through the grid spelling and the record layer under the pre-shared keys; the server finds
// the table by probing, checks the hello (clock skew, replay, table hint), answers, and both
// switch to session keys from an X25519 exchange. Then the client opens its session with one
// message (a TCP target, a multiplexed session or UDP over the stream).

#include <memory>
#include <optional>
#include <string>

#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/sudoku/config.h"
#include "core/engine/transport/sudoku/crypto/record.h"
#include "core/engine/transport/sudoku/kip.h"

namespace engine::transport::sudoku {

inline constexpr auto kDefaultHandshakeTimeout = std::chrono::seconds(5);

struct HandshakeRadu {
  std::string UserHash;  // 16 lower-case hex characters
};

enum class SessionType { SessionTypeTCP = 0, SessionTypeUoT = 1, SessionTypeMultiplex = 2 };

struct ServerSession {
  ConnPtr Conn;
  SessionType Type = SessionType::SessionTypeTCP;
  std::string Target;
  std::string UserHash;
};

// The record connection, ready for the session-opening message.
awaitable<Result<std::shared_ptr<crypto::RecordConn>>> ClientHandshake(ConnPtr raw, const ProtocolConfig* cfg);
awaitable<Result<uint32_t>> kipHandshakeClient(std::shared_ptr<crypto::RecordConn> rc, std::string seed,
                                                uint32_t features, uint32_t hint, bool send_hint,
                                                std::array<uint8_t, 8> user_hash);

struct ServerHandshakeResult {
  ConnPtr conn;
  HandshakeRadu radu;
};
// Failures after the connection was accepted as a possible client are SuspiciousErrors whose
// connection hands back every byte consumed (see layers.h).
awaitable<Result<ServerHandshakeResult>> ServerHandshake(ConnPtr raw, const ProtocolConfig* cfg);
Result<obfs::TablePtr> ResolveClientHelloTable(const obfs::TablePtr& probed, const std::vector<obfs::TablePtr>& candidates,
                                               const KIPClientHello& hello);
awaitable<Result<ServerSession>> ReadServerSession(ConnPtr conn, const HandshakeRadu* radu);
awaitable<Result<KIPMessage>> readFirstSessionMessage(Conn* conn);

// The session-opening messages a client writes after the handshake.
awaitable<Result<void>> WriteOpenTCP(Conn* rc, std::string target);
awaitable<Result<void>> WriteStartUoT(Conn* rc);

}  // namespace engine::transport::sudoku
