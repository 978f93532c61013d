// Transport parameters: our encoding byte by byte, the server's read back, and the malformed
// and out-of-range parameters refused with TRANSPORT_PARAMETER_ERROR.

#include <gtest/gtest.h>

#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/testhex_test.h"
#include "core/engine/component/quic/transport_params.h"

namespace engine::component::quic {
namespace {

using testing::Hex;
using testing::Unhex;

// Each parameter goes out as id, length, value, with ids and numbers as varints, whose size is in
// the top two bits of the first byte. So 30000 (0x7530) takes four bytes and becomes 80007530,
// 1452 (0x5ac) becomes 45ac, and 100, past the one-byte limit of 63, becomes 4064.
TEST(QuicTransportParameters, ClientEncoding) {
  TransportParameters p;
  p.max_idle_timeout_ms = 30000;
  p.max_udp_payload_size = 1452;
  p.initial_max_data = 1 << 20;
  p.initial_max_stream_data_bidi_local = 1 << 19;
  p.initial_max_stream_data_bidi_remote = 1 << 19;
  p.initial_max_stream_data_uni = 1 << 19;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 3;
  p.active_connection_id_limit = 4;
  const uint8_t scid[4] = {1, 2, 3, 4};
  p.initial_source_connection_id = ConnectionID(scid);
  // Comparing the whole string pins the order and the omissions too: parameters the test leaves
  // unset, such as ack_delay_exponent (0a), must not appear.
  EXPECT_EQ(Hex(EncodeClientParameters(p)), Hex(Unhex("01 04 80007530"
                                                      "03 02 45ac"
                                                      "04 04 80100000"
                                                      "05 04 80080000"
                                                      "06 04 80080000"
                                                      "07 04 80080000"
                                                      "08 02 4064"
                                                      "09 01 03"
                                                      "0e 01 04"
                                                      "0f 04 01020304")));
}

TEST(QuicTransportParameters, ServerRead) {
  // The ids are varints as well: 5a5a starts with the bits 01, so it is the two-byte id 0x1a5a.
  // Its length of 3 is what lets a reader step over it.
  auto b = Unhex(
      "00 08 8394c8f03e515708"
      "0f 04 aabbccdd"
      "02 10 000102030405060708090a0b0c0d0e0f"
      "01 04 80007530"
      "04 04 80100000"
      "08 01 02"
      "0a 01 05"
      "0b 01 0a"
      "0c 00"
      "0e 01 08"
      "20 02 44b0"
      "5a5a 03 010203");  // an unknown id: skipped
  auto p = ParseServerParameters(b);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Hex(p->original_destination_connection_id->Span()), "8394c8f03e515708");
  EXPECT_EQ(Hex(p->initial_source_connection_id->Span()), "aabbccdd");
  // An optional field, so its presence is asserted before the dereference; byte 15 being 15 then
  // shows that the last of the 16 bytes arrived.
  ASSERT_TRUE(p->stateless_reset_token);
  EXPECT_EQ((*p->stateless_reset_token)[15], 15);
  EXPECT_EQ(p->max_idle_timeout_ms, 30000u);
  EXPECT_EQ(p->initial_max_data, 1u << 20);
  EXPECT_EQ(p->initial_max_streams_bidi, 2u);
  EXPECT_EQ(p->ack_delay_exponent, 5u);
  EXPECT_EQ(p->max_ack_delay_ms, 10u);
  // Sent with length 0: being there is the whole value.
  EXPECT_TRUE(p->disable_active_migration);
  EXPECT_EQ(p->active_connection_id_limit, 8u);
  EXPECT_EQ(p->max_udp_payload_size, 65527u) << "the default when absent";
  // 44b0 without its two prefix bits is 0x4b0, or 1200.
  EXPECT_EQ(p->max_datagram_frame_size, 1200u);
}

TEST(QuicTransportParameters, MalformedRefused) {
  // Starting from valid IDs leaves the parameter under test as the only reason for refusal.
  const std::string ids = "00 01 aa 0f 01 bb ";  // the two IDs every server sends
  struct Case {
    const char* what;
    std::string hex;
  };
  // Out-of-range numbers sit just past their limits: 44af is 1199, 0x15 is 21, 80004000 is 16384,
  // and d000000000000001 is 2^60 + 1. The preferred_address of 0x29 = 41 bytes adds up (4 + 2 + 16
  // + 2 + 1 + 16), so only its zero ID length can be at fault.
  const Case cases[] = {
      {"truncated length", ids + "04"},
      {"length past the end", ids + "04 05 0102"},
      {"repeated parameter", ids + "04 01 01 04 01 02"},
      {"integer with trailing bytes", ids + "04 02 01 02"},
      {"max_udp_payload_size below 1200", ids + "03 02 44af"},
      {"ack_delay_exponent 21", ids + "0a 01 15"},
      {"max_ack_delay 2^14", ids + "0b 04 80004000"},
      {"active_connection_id_limit 1", ids + "0e 01 01"},
      {"max_datagram_frame_size with trailing bytes", ids + "20 02 01 02"},
      {"initial_max_streams_bidi above 2^60", ids + "08 08 d000000000000001"},
      {"stateless_reset_token of 15 bytes", ids + "02 0f 000102030405060708090a0b0c0d0e"},
      {"disable_active_migration with a value", ids + "0c 01 00"},
      {"connection ID of 21 bytes", "00 15 000102030405060708090a0b0c0d0e0f1011121314 0f 01 bb"},
      {"preferred_address cut short", ids + "0d 05 0102030405"},
      {"preferred_address with an empty connection ID",
       ids + "0d 29 01020304 0050 00000000000000000000000000000001 0050 00 000102030405060708090a0b0c0d0e0f"},
      {"initial_source_connection_id missing", "00 01 aa"},
      {"original_destination_connection_id missing", "0f 01 bb"},
  };
  for (const auto& c : cases) {
    auto p = ParseServerParameters(Unhex(c.hex));
    ASSERT_FALSE(p) << c.what;
    const auto* t = As<TransportError>(p.error());
    ASSERT_NE(t, nullptr) << c.what;
    EXPECT_EQ(t->code, code::kTransportParameterError) << c.what;
  }
}

}  // namespace
}  // namespace engine::component::quic
