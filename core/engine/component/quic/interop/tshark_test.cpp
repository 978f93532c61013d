// tshark dissects our first Initial: the datagram our client sends is written to a capture
// file (raw IPv4 and UDP headers made here) and read back with tshark, which removes the
// Initial protection itself and decodes the ClientHello with its quic_transport_parameters.

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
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

// A classic pcap file with one raw-IPv4 packet (link type 228) from 127.0.0.1:50000 to :443.
void WritePcap(const std::string& path, const std::vector<uint8_t>& udp_payload) {
  std::vector<uint8_t> pkt = {0x45, 0x00};
  Put16(pkt, uint16_t(20 + 8 + udp_payload.size()));
  pkt.insert(pkt.end(), {0, 0, 0x40, 0x00, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(pkt[i] << 8 | pkt[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  pkt[10] = uint8_t(~sum >> 8);
  pkt[11] = uint8_t(~sum);
  Put16(pkt, 50000);
  Put16(pkt, 443);
  Put16(pkt, uint16_t(8 + udp_payload.size()));
  Put16(pkt, 0);  // no UDP checksum
  pkt.insert(pkt.end(), udp_payload.begin(), udp_payload.end());
  std::ofstream f(path, std::ios::binary);
  PutLE32(f, 0xa1b2c3d4);
  PutLE16(f, 2);
  PutLE16(f, 4);
  PutLE32(f, 0);
  PutLE32(f, 0);
  PutLE32(f, 65535);
  PutLE32(f, 228);
  PutLE32(f, 1);
  PutLE32(f, 0);
  PutLE32(f, uint32_t(pkt.size()));
  PutLE32(f, uint32_t(pkt.size()));
  f.write(reinterpret_cast<const char*>(pkt.data()), std::streamsize(pkt.size()));
}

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

}  // namespace tshark_check
}  // namespace engine::component::quic
