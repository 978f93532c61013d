#pragma once
// The QUIC server side: one transport per socket reads every datagram, hands each to the
// connection its connection ID names, and makes a new server connection for a client's first
// Initial (at least 1200 bytes, a destination ID of at least 8). Datagrams of versions we do
// not speak draw one Version Negotiation. Connections run the same code as dialled ones
// (connection.h) in the server role, with the own TLS 1.3 server half in QUIC mode.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/server_tokens.h"

namespace engine::component::tls::utls {
struct ServerConfig;
}

namespace engine::component::quic {

// What a listener's hello hook makes of a client, before anything is sent to it.
struct HelloDecision {
  enum Kind { kAnswer, kAccept, kDivert } kind = kAnswer;
  // kAccept: the handshake goes on with this ServerHello random, and the connection tells
  // `user` (Connection::HelloUser). kAnswer: it goes on as without a hook.
  std::array<uint8_t, 32> server_random{};
  // kAccept: when set, makes the random from the ServerHello instead (server_random unused).
  ServerRandomFunc seal_random;
  std::string user;
  // kDivert: every datagram of the client from now on goes here with its source, those
  // that came before the decision first; our connection ends without sending anything, and
  // the caller answers with WriteTo on the listener's socket. The client's IDs and its
  // address stay routed here until it has been quiet for ListenerConfig::divert_idle. A
  // diverted flow counts as a connection until then. None: its datagrams are dropped.
  std::function<void(std::span<const uint8_t> datagram, const NetAddr& from)> divert;
};

struct ListenerConfig {
  // Per connection: versions (in our order of preference), windows, idle time-out, stream
  // limits, datagrams, keep-alive, connection ID length. handshake_idle_timeout bounds each
  // handshake (10 s unless set lower).
  Config conn;
  // Bounds: connections at once (a client beyond gets CONNECTION_REFUSED in an Initial),
  // handshakes at once (beyond, Initials are dropped), and handshaken connections waiting for
  // Accept (a connection beyond that is closed with CONNECTION_REFUSED).
  size_t max_connections = 100'000;
  size_t max_half_open = 4096;
  size_t accept_backlog = 1024;
  // Address validation: a client without a token that holds gets a Retry first when this is
  // set, and whenever half the half-open cap is in use. Each handshaken client gets a
  // NEW_TOKEN token for one later connection; at most max_used_tokens of them are
  // remembered as used at once (beyond, a token counts as none).
  bool retry = false;
  size_t max_used_tokens = 65'536;
  // The key of our stateless-reset tokens; the same key across restarts lets clients of the
  // last run learn at once that their connection is gone. Empty: random per listener.
  std::vector<uint8_t> stateless_reset_key;
  // Stateless resets sent in one second at most.
  size_t max_resets_per_second = 1000;
  // Session tickets: every handshaken client gets one (24 h), sealed under a key of this
  // listener, or of ServerConfig::tickets when the caller gives one (listeners that share it
  // take each other's tickets). 0-RTT (conn.early_data): the tickets allow early data. A ticket's early data is taken once: its ID goes into a register of at most
  // max_used_tickets IDs (full: early data is refused, the handshake goes on). 0-RTT packets
  // that come before their connection's first Initial wait for it (32 per client ID, 100 ms).
  size_t max_used_tickets = 65'536;
  // Sees each client's whole ClientHello message (reassembled across its Initials; an
  // encrypted inner hello is not opened) and its address, on the loop, before anything is
  // sent to it; none: every client is answered.
  std::function<HelloDecision(const tls::utls::ParsedClientHello& hello, std::span<const uint8_t> message,
                              const NetAddr& from)>
      hello_hook;
  std::chrono::nanoseconds divert_idle = std::chrono::seconds(30);
  // Under a hello hook: the datagrams held for a client whose hello is not judged yet, to go
  // to a diversion first (beyond, they reach the connection only; 0: 256), and how long its hello may take to be whole before the
  // connection ends unanswered (0: the handshake bound), so a prober cannot make us hold
  // its flights.
  size_t hello_max_datagrams = 0;
  std::chrono::nanoseconds hello_timeout{0};
};

extern const Error ErrServerClosed;  // "quic: server closed"

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection whose handshake completed; ErrServerClosed after Close.
  virtual awaitable<Result<ConnectionPtr>> Accept(Context ctx) = 0;
  // Stops accepting: handshakes in progress end, accepted connections go on as long as the
  // socket does. The socket is not closed here; closing it ends every connection at once.
  virtual Result<void> Close() = 0;
  virtual NetAddr Addr() const = 0;
  // For tests and figures. refused: clients closed with CONNECTION_REFUSED (a full backlog,
  // max_connections reached, or a closed listener).
  struct Stats {
    uint64_t datagrams = 0, dropped = 0, version_negotiations = 0, handshakes_started = 0, handshakes_failed = 0,
             accepted = 0, refused = 0;
    // Address validation: Retries sent, clients closed with INVALID_TOKEN, Initials whose
    // token proved the address (after a Retry, or NEW_TOKEN), and stateless resets sent.
    uint64_t retries = 0, invalid_tokens = 0, retry_tokens_used = 0, new_tokens_used = 0, stateless_resets = 0;
    // 0-RTT packets held for an Initial still to come, early data accepted, and early data
    // refused because its ticket's was taken before (or the register was full).
    uint64_t early_held = 0, early_accepted = 0, early_refused = 0;
    // Clients the hello hook took over, and their datagrams handed to it.
    uint64_t diverted = 0, diverted_datagrams = 0;
    size_t connections = 0, half_open = 0;
  };
  virtual Stats GetStats() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// What the listener makes of a datagram before any key is at hand: a short header names our
// ID (its first id_len bytes after the type); a long header names the ID in its header and,
// for none of ours, says what to do: answer with Version Negotiation (a version not in
// `versions`, in a datagram of 1200 bytes or more), start a connection (an Initial of ours of
// 1200 bytes or more with a client ID of at least 8), hold it (a 0-RTT packet of ours to a
// client ID of at least 8, whose Initial may still come), or drop it.
struct DatagramEntry {
  enum Kind { kDrop, kShort, kLong } kind = kDrop;
  enum Unrouted { kIgnore, kVersionNegotiation, kNewConnection, kHoldEarly } unrouted = kIgnore;
  uint32_t version = 0;
  std::span<const uint8_t> dcid, scid;
};
DatagramEntry ReadDatagramEntry(std::span<const uint8_t> d, size_t id_len, std::span<const uint32_t> versions);

// Serves QUIC on pc (owned by the caller) with the TLS server configuration given (its
// certificate callback, ALPN list; QUIC mode is set here).
Result<ListenerPtr> ListenEarly(PacketConnPtr pc, std::shared_ptr<const tls::utls::ServerConfig> tls,
                                ListenerConfig cfg);

}  // namespace engine::component::quic
