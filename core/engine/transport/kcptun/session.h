#pragma once
// A KCP session as a stream connection over datagrams: each datagram is [crypt header][FEC
// header][KCP segments]. The dialling side owns its packet connection; sessions accepted by a
// listener share the listener's. Loop-only.

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/kcptun/crypt.h"
#include "core/engine/transport/kcptun/fec.h"
#include "core/engine/transport/kcptun/kcp.h"

namespace engine::transport::kcptun {

// Milliseconds on the steady clock, as KCP counts time.
uint32_t NowMs();

// Counters of every session of the process.
struct KcpStats {
  uint64_t fec_recovered = 0;  // data shards rebuilt from parity
  uint64_t in_errors = 0;      // datagrams KCP refused
};
const KcpStats& Stats();

// Outgoing datagrams of one packet connection, written in order by one task.
class TxQueue : public std::enable_shared_from_this<TxQueue> {
 public:
  explicit TxQueue(PacketConnPtr conn);
  void Start(Context ctx);
  // A buffer of kMtuLimit bytes to fill.
  std::vector<uint8_t> Take();
  void Push(std::vector<uint8_t> b, const NetAddr& to, uint32_t rate_limit);
  const PacketConnPtr& Conn() const { return conn_; }
  Error Err() const { return err_; }

 private:
  struct Item {
    std::vector<uint8_t> b;
    NetAddr to;
    uint32_t rate = 0;
  };
  static awaitable<void> Run(std::shared_ptr<TxQueue> self, Context ctx);
  PacketConnPtr conn_;
  std::deque<Item> items_;
  std::vector<std::vector<uint8_t>> free_;
  WaitQueue wake_;
  Error err_;
  SteadyTime rate_next_{};
};

class KcpListener;

class UDPSession final : public engine::Conn, public std::enable_shared_from_this<UDPSession> {
 public:
  // A dialled session: owns conn and reads it.
  static std::shared_ptr<UDPSession> Dial(uint32_t conv, int data_shards, int parity_shards, PacketConnPtr conn,
                                          NetAddr remote, BlockCryptPtr block);
  UDPSession(uint32_t conv, int data_shards, int parity_shards, std::shared_ptr<TxQueue> tx, NetAddr remote,
             BlockCryptPtr block, std::weak_ptr<KcpListener> owner);
  ~UDPSession() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(SteadyTime t) override;
  Result<void> SetWriteDeadline(SteadyTime t) override;

  void SetStreamMode(bool on) { kcp_->SetStreamMode(on); }
  void SetWriteDelay(bool on) { write_delay_ = on; }
  void SetNoDelay(int nodelay, int interval, int resend, int nc) { kcp_->SetNoDelay(nodelay, interval, resend, nc); }
  void SetWindowSize(int snd, int rcv) { kcp_->SetWndSize(snd, rcv); }
  // The whole datagram's size; false outside what the headers and KCP leave room for.
  bool SetMtu(int mtu);
  void SetACKNoDelay(bool on) { ack_nodelay_ = on; }
  void SetRateLimit(uint32_t bytes_per_second) { rate_limit_ = bytes_per_second; }

  // A deciphered datagram (from the FEC header on, or the segments without FEC).
  void Input(std::span<const uint8_t> payload);
  uint32_t Conv() const { return kcp_->Conv(); }
  bool Closed() const { return closed_; }
  uint64_t FecRecovered() const { return fec_dec_ ? fec_dec_->Recovered() : 0; }

  // Starts the periodic flush (and, dialled, the reader).
  void Start();

 private:
  void Output(std::span<const uint8_t> segments);
  void Emit(std::vector<uint8_t> b, size_t len);
  void KcpInput(std::span<const uint8_t> segments);
  void Wake();
  static awaitable<void> Updater(std::shared_ptr<UDPSession> self);
  static awaitable<void> Reader(std::shared_ptr<UDPSession> self);

  std::unique_ptr<Kcp> kcp_;
  std::unique_ptr<FecEncoder> fec_enc_;
  std::unique_ptr<FecDecoder> fec_dec_;
  std::shared_ptr<TxQueue> tx_;
  NetAddr remote_;
  BlockCryptPtr block_;
  std::weak_ptr<KcpListener> owner_;
  bool owns_conn_ = false;
  size_t headroom_;  // crypt header, then FEC header and size
  size_t trailer_;   // the crypt's tag
  bool write_delay_ = false, ack_nodelay_ = false, closed_ = false;
  uint32_t rate_limit_ = 0;
  Error err_;
  Context ctx_;
  CancelFunc cancel_;
  WaitQueue readers_, writers_;
  SteadyTime read_deadline_{}, write_deadline_{};
};
using UDPSessionPtr = std::shared_ptr<UDPSession>;

// Accepts sessions on a packet connection: a datagram from a new address that carries a KCP
// data segment opens a session with its conversation id.
class KcpListener : public std::enable_shared_from_this<KcpListener> {
 public:
  static std::shared_ptr<KcpListener> Listen(PacketConnPtr conn, BlockCryptPtr block, int data_shards,
                                             int parity_shards);
  ~KcpListener();
  // ErrClosed-kind error once the listener or its connection is closed.
  awaitable<Result<UDPSessionPtr>> Accept();
  // Stops reading; the packet connection stays open.
  void Close();
  void Forget(const AddrPort& addr, const UDPSession* s);
  const PacketConnPtr& PacketConn() const { return tx_->Conn(); }

 private:
  KcpListener(PacketConnPtr conn, BlockCryptPtr block, int data_shards, int parity_shards);
  static awaitable<void> Reader(std::shared_ptr<KcpListener> self);
  std::shared_ptr<TxQueue> tx_;
  BlockCryptPtr block_;
  int data_shards_, parity_shards_;
  Context ctx_;
  CancelFunc cancel_;
  Channel<UDPSessionPtr> accept_{128};
  std::unordered_map<AddrPort, std::weak_ptr<UDPSession>> sessions_;
  Error err_;
  bool closed_ = false;
};

// Sets the DSCP bits of a UDP socket's datagrams, where conn is one.
Result<void> SetDSCP(const PacketConnPtr& conn, int dscp);
Result<void> SetSocketBuffers(const PacketConnPtr& conn, int bytes);

}  // namespace engine::transport::kcptun
