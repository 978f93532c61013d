#pragma once
// A QUIC connection (versions 1 and 2) over any PacketConn: dialled with the own TLS 1.3
// client in QUIC mode, or accepted (server.h) with the own server half.
//
// One connection owns its tasks on the engine loop: a receive loop (datagrams decrypted in
// place in one reused buffer), and a send loop that also runs the timers (loss detection and
// probes, delayed ACKs, pacing, idle and handshake time-outs, keep-alive, draining). Streams
// are Conns; everything is loop-only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/quic/batch.h"
#include "core/engine/component/quic/congestion.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/pktinfo.h"
#include "core/engine/component/quic/tokens.h"
#include "core/engine/component/quic/wire.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine {
class UDPConn;
}

namespace engine::component::tls::utls {
struct ServerConfig;
}

namespace engine::component::quic {

struct Config {
  std::vector<uint32_t> versions;  // empty: v1
  std::chrono::nanoseconds handshake_idle_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds max_idle_timeout = std::chrono::seconds(30);
  // A PING after this long without sending, or after half the idle time-out both ends agreed
  // on when that is sooner (so one arrives before either end gives up); 0: none.
  std::chrono::nanoseconds keep_alive_period{0};
  // The size of the first datagrams and of every packet (P); at least 1200.
  size_t initial_packet_size = 1252;
  uint64_t initial_stream_receive_window = 512 * 1024;
  uint64_t max_stream_receive_window = 6 * 1024 * 1024;
  uint64_t initial_connection_receive_window = 768 * 1024;
  uint64_t max_connection_receive_window = 15 * 1024 * 1024;
  uint64_t max_incoming_streams = 100;
  uint64_t max_incoming_uni_streams = 100;
  // The peer's streams that exist at once, whatever the limits above let it open (up to
  // 2^60): one beyond is refused with STOP_SENDING and RESET_STREAM. 0: 65 536.
  uint64_t max_open_incoming_streams = 0;
  // Our connection IDs' length; 0 means 8, at most 20.
  size_t connection_id_length = 0;
  // Packets sealed under one key before we update it; 0: before the AEAD's limit.
  uint64_t key_update_interval = 0;
  // The largest DATAGRAM frame we take (unreliable datagrams, RFC 9221); 0: datagrams off.
  uint64_t max_datagram_frame_size = 0;
  // Path MTU discovery: once the handshake is confirmed, probes of PING and PADDING look for
  // the largest packet size up to 1452 bytes that passes (the peer's limit too), and the size
  // grows to each one acknowledged. Off: every packet keeps the initial size.
  bool disable_path_mtu_discovery = false;
  // Where NEW_TOKEN tokens are kept (by server name, else the server's address) and the first
  // Initial takes one from; none: tokens are not kept.
  std::shared_ptr<TokenStore> token_store;
  // 0-RTT: with a kept ticket that allows early data (and the server's transport parameters
  // remembered with it), Dial returns as soon as the 0-RTT keys exist, and streams and
  // datagrams go out before the handshake completes. Early data can be replayed by whoever
  // records it: only for requests that are safe to repeat. A server that refuses it fails
  // every stream opened before with ErrEarlyDataRejected; the connection goes on.
  bool early_data = false;
  // A disguise that proves the client inside its hello: it may rewrite each ClientHello as
  // built, before it is sent (its random lives in raw and in the fields a second hello is made
  // of; a resuming hello's binders are made again after it), and it checks the server in
  // place of tls's verify_connection, with the ServerHello as received. The check does not
  // run for a resumed session, which only the server that issued its ticket can complete.
  std::function<Result<void>(tls::utls::HandshakeState& hello)> seal_client_hello;
  std::function<Result<void>(const tls::utls::ServerHelloInfo& server_hello, const tls::utls::ConnectionState& state)>
      verify_server_hello;
};

// SendDatagram's detail when a payload does not fit one packet or the peer's limit: the
// largest payload that fits now.
struct DatagramTooLargeError {
  size_t max_payload = 0;
};
extern const Error ErrDatagramsDisabled;  // "quic: datagrams are not enabled on this connection"
extern const Error ErrEarlyDataRejected;  // "0-RTT rejected"

class ConnCore;
struct StreamState;

// Bytes a stream may keep instead of copying them: `bytes` stay valid and unchanged while
// `keep` is held.
struct SharedBytes {
  std::shared_ptr<const void> keep;
  std::span<const uint8_t> bytes;
};

class Stream final : public Conn {
 public:
  Stream(std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> st);
  ~Stream() override;
  uint64_t StreamID() const;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Writes as Write does, but the stream holds on to the bytes until the peer acknowledged
  // them (or the connection closes), and packets are built from them there: no copy into the
  // send buffer. For a body that lives anyway (a file's mapping, a buffer served again and
  // again).
  awaitable<Result<size_t>> WriteShared(SharedBytes b);
  // Both directions: FIN for ours (after what was written), STOP_SENDING (code 0) for the
  // peer's when it has not finished.
  Result<void> Close() override;
  // FIN after what was written.
  Result<void> CloseWrite() override;
  // STOP_SENDING with the code; reads fail from now on.
  void CancelRead(uint64_t code);
  // RESET_STREAM with the code; what was not delivered is dropped.
  void Reset(uint64_t code);
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Result<void> SetReadDeadline(SteadyTime t) override;
  Result<void> SetWriteDeadline(SteadyTime t) override;

 private:
  std::shared_ptr<ConnCore> core_;
  std::shared_ptr<StreamState> st_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection {
 public:
  explicit Connection(std::shared_ptr<ConnCore> core);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a stream if the peer's limit allows now; ErrStreamLimit otherwise.
  Result<StreamPtr> OpenStream();
  Result<StreamPtr> OpenUniStream();
  // Waits for the peer to allow one more stream (MAX_STREAMS), as long as ctx allows.
  awaitable<Result<StreamPtr>> OpenStreamSync(Context ctx);
  awaitable<Result<StreamPtr>> OpenUniStreamSync(Context ctx);
  // The next stream the peer opened.
  awaitable<Result<StreamPtr>> AcceptStream(Context ctx);
  awaitable<Result<StreamPtr>> AcceptUniStream(Context ctx);

  // CONNECTION_CLOSE with an application code; streams fail with the error after it.
  Result<void> CloseWithError(uint64_t code, std::string reason);
  // CONNECTION_CLOSE with a transport error code (a listener refusing a connection it has
  // no room for: CONNECTION_REFUSED).
  Result<void> CloseWithTransportError(uint64_t code, std::string reason);
  // Ok while open; the error the connection ended with after.
  Error CloseReason() const;
  // Waits until the connection has ended (closed, drained, timed out).
  awaitable<void> Done();
  // Waits for the handshake's end (after an early Dial): Ok once it completed.
  awaitable<Result<void>> HandshakeComplete(Context ctx);

  const tls::utls::ConnectionState& TLSState() const;
  // Server: the user the listener's hello hook found in the client's hello ("" for none).
  const std::string& HelloUser() const;
  NetAddr LocalAddr() const;
  NetAddr RemoteAddr() const;
  size_t InitialPacketSize() const;
  RTTStats& RTT();
  // Replaces the congestion controller; the sender is given the RTT statistics at once.
  void ReplaceCongestionController(std::unique_ptr<CongestionControl> cc);

  // An unreliable datagram: it goes in a later packet, counts in flight and obeys the sender,
  // but is never sent again. Fails with a DatagramTooLargeError detail when it cannot fit, and
  // with ErrDatagramsDisabled unless both ends allow DATAGRAM frames. Of more than 128 waiting
  // to go, the oldest is dropped.
  Result<void> SendDatagram(std::span<const uint8_t> payload);
  // The next datagram from the peer. Up to 128 wait here; one that comes to a full queue is
  // dropped.
  awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram(Context ctx);

  // For tests and figures.
  struct Stats {
    uint64_t packets_sent = 0, packets_received = 0, packets_lost = 0, key_updates_received = 0,
             key_updates_sent = 0, datagrams_dropped = 0;
    // Sends of several datagrams at once (UDP segmentation offload), and whether the kernel
    // refused it (then each datagram went on its own).
    uint64_t gso_sends = 0;
    bool gso_refused = false;
    // Datagrams with our CONNECTION_CLOSE: the first and the closing period's copies.
    uint64_t closes_sent = 0;
    // DATAGRAM frames sent, received, dropped on a full receive queue, and dropped unsent
    // from a full send queue.
    uint64_t datagrams_sent = 0, datagrams_received = 0, datagrams_queue_full = 0, datagrams_send_dropped = 0;
    bool retried = false;
    // The version in use, and whether a Version Negotiation packet moved us to it.
    uint32_t version = 0;
    bool version_negotiated = false;
    // Path MTU discovery: the packet size now, probes sent and lost, and how often the size
    // grew.
    size_t packet_size = 0;
    uint64_t mtu_probes_sent = 0, mtu_probes_lost = 0, mtu_raises = 0;
    bool mtu_search_done = false;
    // NEW_TOKEN frames received, and whether the first Initial carried a kept token.
    uint64_t tokens_received = 0;
    bool used_token = false;
    // 0-RTT: offered (keys made), its packets sent, and the server's answer.
    bool early_data_offered = false, early_data_accepted = false, early_data_rejected = false;
    uint64_t early_packets_sent = 0;
    // Datagrams that went in 0-RTT or waited for it when the server refused it: lost (their
    // SendDatagram had long returned).
    uint64_t early_datagrams_lost = 0;
    bool handshake_complete = false;
    // The peer's streams refused beyond max_open_incoming_streams.
    uint64_t streams_refused = 0;
    // A server following its client to new addresses, the new paths proven, and the returns
    // to the old path: the client came back to it, or the new one was not proven in time.
    uint64_t migrations = 0, paths_validated = 0, paths_restored = 0, paths_abandoned = 0;
    // Turns of the send loop: each one a wake-up by a timer, an event, or its own yield when
    // something was due at once. A connection waiting on its peer turns only when a time set
    // for something comes.
    uint64_t send_loop_turns = 0;
  };
  Stats GetStats() const;

 private:
  std::shared_ptr<ConnCore> core_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

extern const Error ErrStreamLimit;  // "quic: too many open streams"

// Dials a QUIC connection to remote over pc. tls: its server_name, roots and next_protos
// (ALPN is required); the optional shape is the ClientHello's (none: the plain client's).
// owns_conn: the connection closes pc when it ends. The context bounds the handshake.
awaitable<Result<ConnectionPtr>> Dial(Context ctx, PacketConnPtr pc, NetAddr remote,
                                      std::shared_ptr<const tls::utls::Config> tls, Config cfg,
                                      std::optional<tls::utls::HelloSpec> spec = std::nullopt, bool owns_conn = false);

// A PacketConn that writes to a UDP socket it shares with others (a listener's connection):
// the connection's batches of datagrams go to that socket in one send each (segmentation
// offload); reads stay the PacketConn's.
class SharedUDPSender {
 public:
  virtual ~SharedUDPSender() = default;
  virtual UDPConn* SendSocket() const = 0;
  // The address to send from on a wildcard socket (the one the client's datagrams came to);
  // nothing: the kernel's choice.
  virtual const std::optional<LocalAddress>& Source() const = 0;
  // Where the shared socket is behind a carrier: the carrier that takes the batches instead.
  virtual BatchPacketConn* SendBatcher() const { return nullptr; }
};

// A PacketConn whose datagrams its owner hands straight to the connection, in the owner's
// buffer (a listener routing what it read in batches): no copy and no read per datagram.
// The receiver runs on the loop and may decrypt the bytes in place during the call; reads
// still return what was queued before it was set, then only the socket's end.
class InlineDelivery {
 public:
  virtual ~InlineDelivery() = default;
  using Receiver = std::function<void(std::span<uint8_t> datagram, const NetAddr& from)>;
  virtual void SetReceiver(Receiver r) = 0;
};

// Makes a server's ServerHello random from the hello it answers and the ServerHello message
// as it is sent (its random still zero), for a disguise that proves the server with it.
using ServerRandomFunc = std::function<Result<std::array<uint8_t, 32>>(const tls::utls::ParsedClientHello& hello,
                                                                      std::span<const uint8_t> server_hello)>;

// A further connection ID of ours with its stateless-reset token.
struct IssuedID {
  ConnectionID id;
  std::array<uint8_t, 16> reset_token{};
};

// The server side of one connection as a listener makes it for a client's first Initial: the
// IDs that Initial carried, ours, its version, and the stateless-reset token of our ID.
struct ServerSide {
  ConnectionID original_dcid, client_scid, scid;
  uint32_t version = kVersion1;
  // The versions we speak, for our version_information.
  std::vector<uint32_t> versions;
  std::optional<std::array<uint8_t, 16>> reset_token;
  // After our Retry: the ID it gave the client (original_dcid is then the ID of the Initial
  // before it).
  std::optional<ConnectionID> retry_scid;
  // A token or a Retry proved the client's address: no limit of three times its bytes.
  bool address_validated = false;
  // A NEW_TOKEN token for the client's later connections, sent once the handshake completed.
  std::vector<uint8_t> new_token;
  // Further IDs of ours, routed to this connection by the listener (none: the client has only
  // scid), and the end of one the client retired.
  std::function<std::optional<IssuedID>()> issue_id;
  std::function<void(const ConnectionID&)> retire_id;
  // The listener's look at the client's whole hello before anything is sent: false hands the
  // client's flow to the caller (the connection then ends without a word, ErrDiverted);
  // true goes on, with the maker of the ServerHello random and the user it may have set.
  std::function<bool(const tls::utls::ParsedClientHello& hello, std::span<const uint8_t> message,
                     ServerRandomFunc* server_random, std::string* user)>
      judge_hello;
};

extern const Error ErrDiverted;  // "quic: the client's flow was handed to the caller"

// Runs the server's handshake with the client at remote over pc, which the connection owns
// (its Close ends the listener's route). The first Initial is read from pc like any other
// datagram. Returns once the handshake completed; the context bounds it.
awaitable<Result<ConnectionPtr>> AcceptConnection(Context ctx, PacketConnPtr pc, NetAddr remote,
                                                  std::shared_ptr<const tls::utls::ServerConfig> tls, Config cfg,
                                                  ServerSide side);

}  // namespace engine::component::quic
