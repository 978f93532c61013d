// tshark dissects our first Initial: the datagram our client sends is written to a capture
// file (raw IPv4 and UDP headers made here) and read back with tshark, which removes the
// Initial protection itself and decodes the ClientHello with its quic_transport_parameters.
// And a whole connection of our client with our listener, captured both ways: with the key
// log our client writes, tshark opens the Handshake and 1-RTT packets and finds the server's
// flight, both Finished messages and the stream's bytes.

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::component::quic {
namespace tshark_check {

using namespace std::chrono_literals;

// Keeps the first datagram written; reads never return (nothing answers).
class FirstDatagram final : public PacketConn {
 public:
  explicit FirstDatagram(PacketConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return inner_->ReadFrom(b); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override {
    if (first.empty()) first.assign(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::vector<uint8_t> first;

 private:
  PacketConnPtr inner_;
};

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void PutLE32(std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }
void PutLE16(std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); }

// One datagram of a capture: the client's (from 127.0.0.1:50000 to :443) or the server's.
struct Captured {
  bool from_client = true;
  std::vector<uint8_t> payload;
};

// A classic pcap file of raw-IPv4 packets (link type 228) between 127.0.0.1:50000 and :443.
void WritePcap(const std::string& path, const std::vector<Captured>& datagrams) {
  std::ofstream f(path, std::ios::binary);
  PutLE32(f, 0xa1b2c3d4);
  PutLE16(f, 2);
  PutLE16(f, 4);
  PutLE32(f, 0);
  PutLE32(f, 0);
  PutLE32(f, 65535);
  PutLE32(f, 228);
  uint32_t usec = 0;
  for (const auto& d : datagrams) {
    std::vector<uint8_t> pkt = {0x45, 0x00};
    Put16(pkt, uint16_t(20 + 8 + d.payload.size()));
    pkt.insert(pkt.end(), {0, 0, 0x40, 0x00, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(pkt[i] << 8 | pkt[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    pkt[10] = uint8_t(~sum >> 8);
    pkt[11] = uint8_t(~sum);
    Put16(pkt, d.from_client ? 50000 : 443);
    Put16(pkt, d.from_client ? 443 : 50000);
    Put16(pkt, uint16_t(8 + d.payload.size()));
    Put16(pkt, 0);  // no UDP checksum
    pkt.insert(pkt.end(), d.payload.begin(), d.payload.end());
    PutLE32(f, 1);
    PutLE32(f, usec += 100);
    PutLE32(f, uint32_t(pkt.size()));
    PutLE32(f, uint32_t(pkt.size()));
    f.write(reinterpret_cast<const char*>(pkt.data()), std::streamsize(pkt.size()));
  }
}

void WritePcap(const std::string& path, const std::vector<uint8_t>& udp_payload) {
  WritePcap(path, std::vector<Captured>{{true, udp_payload}});
}

// Keeps every datagram written and read, in order (segmentation offload is the UDP
// socket's: through this connection each datagram is its own write).
class Recorder final : public PacketConn {
 public:
  explicit Recorder(PacketConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await inner_->ReadFrom(b);
    if (r) log.push_back({false, std::vector<uint8_t>(b.begin(), b.begin() + r->n)});
    co_return r;
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr to) override {
    log.push_back({true, std::vector<uint8_t>(b.begin(), b.end())});
    co_return co_await inner_->WriteTo(b, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::vector<Captured> log;

 private:
  PacketConnPtr inner_;
};

TEST(QuicTshark, DecodesOurInitial) {
  ZUP_NEED_PROGRAMS("tshark");
  std::shared_ptr<FirstDatagram> cap;
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(udp);
    if (!udp) co_return;
    cap = std::make_shared<FirstDatagram>(*udp);
    auto tls = std::make_shared<tls::utls::Config>();
    tls->server_name = "quic.example";
    tls->next_protos = {"h3"};
    Config cfg;
    cfg.handshake_idle_timeout = 300ms;
    auto c = co_await Dial(Context(), cap, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 443)), tls, cfg, std::nullopt, true);
    EXPECT_FALSE(c) << "nobody answers";
  }));
  ASSERT_TRUE(cap && !cap->first.empty());
  EXPECT_EQ(cap->first.size(), 1252u) << "the first datagram is padded to the initial packet size";
  zup::interop::dialer::TempDir dir;
  const std::string pcap = dir.path() + "/initial.pcap";
  WritePcap(pcap, cap->first);
  int status = 0;
  const std::string out = zup::interop::dialer::CommandOutput("tshark -n -r " + pcap + " -d udp.port==443,quic -V 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* want : {"Packet Type: Initial", "Handshake Protocol: Client Hello", "quic_transport_parameters",
                           "initial_max_data", "initial_source_connection_id", "quic.example",
                           "Session ID Length: 0"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out.substr(0, 6000);
  }
}

TEST(QuicTshark, DecryptsAConnectionWithOurKeyLog) {
  ZUP_NEED_PROGRAMS("tshark");
  auto rec = std::shared_ptr<Recorder>();
  std::string key_log;
  const std::string request = "GET /tshark-can-read-this HTTP/0.9";
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto su = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto cu = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(su && cu);
    if (!su || !cu) co_return;
    std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    auto ln = ListenEarly(*su, tls::utls::testing::ServerConfigForKey(key, {"h3"}), {});
    EXPECT_TRUE(ln);
    if (!ln) co_return;
    // The server answers the client's stream with its bytes and ends it.
    Spawn([](ListenerPtr ln) -> awaitable<void> {
      auto c = co_await ln->Accept(Context());
      if (!c) co_return;
      auto s = co_await (*c)->AcceptStream(Context());
      if (!s) co_return;
      std::vector<uint8_t> buf(4096);
      auto r = co_await (*s)->Read(buf);
      if (r) (void)co_await (*s)->Write(std::span<const uint8_t>(buf).first(*r));
      (void)(*s)->CloseWrite();
      co_await (*c)->Done();
    }(*ln));
    rec = std::make_shared<Recorder>(*cu);
    auto tls = std::make_shared<tls::utls::Config>();
    tls->server_name = "quic.test";
    tls->insecure_skip_verify = true;
    tls->next_protos = {"h3"};
    tls->key_log_writer = [&key_log](std::string_view line) { key_log += line; };
    Config cfg;
    cfg.disable_path_mtu_discovery = true;  // one packet size: no probes in the capture
    auto c = co_await Dial(WithTimeout(Context(), 20s).first, rec, NetAddr("udp", (*su)->LocalAddr().AddrPortValue()), tls,
                           cfg, std::nullopt, true);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) co_return;
    auto s = (*c)->OpenStream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    (void)co_await (*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    (void)(*s)->CloseWrite();
    std::vector<uint8_t> buf(4096);
    auto r = co_await (*s)->Read(buf);
    EXPECT_TRUE(r && *r == request.size());
    (void)(*c)->CloseWithError(0, "");
    (void)(*ln)->Close();
    (void)(*su)->Close();
  }));
  ASSERT_TRUE(rec);
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}) {
    EXPECT_NE(key_log.find(label), std::string::npos) << label << "\n" << key_log;
  }
  zup::interop::dialer::TempDir dir;
  const std::string pcap = dir.path() + "/connection.pcap";
  WritePcap(pcap, rec->log);
  const std::string keys = dir.Write("keys.log", key_log);
  int status = 0;
  const std::string out = zup::interop::dialer::CommandOutput(
      "tshark -n -r " + pcap + " -d udp.port==443,quic -o tls.keylog_file:" + keys + " -V 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  // Without the keys none of these opens: the server's flight, both Finished messages, the
  // 1-RTT packets and their stream.
  std::string stream_data = "Stream Data: ";
  for (char ch : request) stream_data += Sprintf("%02x", unsigned(uint8_t(ch)));
  for (const std::string& want : std::vector<std::string>{"Packet Type: Handshake", "Handshake Protocol: Encrypted Extensions",
                                 "Handshake Protocol: Certificate Verify", "Handshake Protocol: Finished",
                                 "HANDSHAKE_DONE", "Short Header", stream_data}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out.substr(0, 8000);
  }
  EXPECT_EQ(out.find("Expert Info (Warning/Decryption)"), std::string::npos) << out.substr(0, 8000);
}

}  // namespace tshark_check
}  // namespace engine::component::quic
