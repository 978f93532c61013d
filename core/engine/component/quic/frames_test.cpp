// Frames: what the writers put on the wire, byte for byte as the transport document lays the
// frames out, and the parser's answers to malformed frames.

#include <gtest/gtest.h>

#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/frames.h"
#include "core/engine/component/quic/testhex_test.h"

namespace engine::component::quic {
namespace {

using testing::Hex;
using testing::Unhex;

// Drives FrameWriter over small stack buffers and ParseFrame over hex literals, so a failure shows
// as plain bytes. A writer case is encoded, compared with its hex and then parsed back. A refusal
// case is parsed from hex and its error reduced to a number by ErrorCode, which gives all ones for
// an error that is no TransportError; no case expects that value, so a wrong kind of error fails
// the comparison too. The later tests cover which frames a packet type admits, which frames elicit
// an ACK, and the error texts. The tests share no state and need no order.
uint64_t ErrorCode(const Error& e) {
  const auto* t = As<TransportError>(e);
  return t ? t->code : ~uint64_t(0);
}

TEST(QuicFrames, WritersAsTheWireLaysThemOut) {
  uint8_t buf[256];
  struct Case {
    const char* what;
    // True only when the writer took the whole frame; the cases that carry data compare the
    // returned byte count for this. Several lambdas capture the arrays below by reference, so
    // those arrays must outlive the table.
    std::function<bool(FrameWriter&)> write;
    const char* want;
  };
  const uint8_t token[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const uint8_t path[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t data[3] = {'a', 'b', 'c'};
  // Inclusive low and high ends, highest range first, because an ACK counts downwards from its
  // largest packet. {10, 10} is one packet, which the wire shows as length 0.
  const std::pair<uint64_t, uint64_t> ranges[] = {{95, 100}, {80, 90}, {10, 10}};
  // Values above 63 need a longer varint whose top two bits give its size: 1000 (0x3e8) becomes
  // 43e8 and 1 << 20 becomes 80100000. In the STREAM type, 0x04 marks an offset, 0x02 a length and
  // 0x01 FIN on top of 0x08, so a frame with offset 0 and a length is 0a and one with all three is
  // 0f.
  const Case cases[] = {
      {"PING", [](FrameWriter& w) { return w.Ping(); }, "01"},
      {"ACK with three ranges",
       [&](FrameWriter& w) { return w.Ack(ranges, 0x1234); },
       // largest 100, delay 0x1234, 2 more ranges, first 5; gap 95-90-2=3, len 10; gap 80-10-2=68, len 0
       "02 40 64 5234 02 05 03 0a 4044 00"},
      {"RESET_STREAM", [](FrameWriter& w) { return w.ResetStream(4, 0x10, 1000); }, "04 04 10 43e8"},
      {"STOP_SENDING", [](FrameWriter& w) { return w.StopSending(8, 0); }, "05 08 00"},
      {"CRYPTO", [&](FrameWriter& w) { return w.Crypto(70, data) == 3; }, "06 4046 03 616263"},
      {"STREAM, offset 0, with length", [&](FrameWriter& w) { return w.Stream(0, 0, data, false) == 3; }, "0a 00 03 616263"},
      {"STREAM with offset and FIN", [&](FrameWriter& w) { return w.Stream(4, 300, data, true) == 3; },
       "0f 04 412c 03 616263"},
      {"STREAM to the packet's end", [&](FrameWriter& w) { return w.Stream(4, 0, data, true, true) == 3; },
       "09 04 616263"},
      {"empty STREAM with FIN", [&](FrameWriter& w) { return w.Stream(4, 9, {}, true) == 0; }, "0f 04 09 00"},
      {"MAX_DATA", [](FrameWriter& w) { return w.MaxData(1 << 20); }, "10 80100000"},
      {"MAX_STREAM_DATA", [](FrameWriter& w) { return w.MaxStreamData(0, 65536); }, "11 00 80010000"},
      {"MAX_STREAMS uni", [](FrameWriter& w) { return w.MaxStreams(false, 100); }, "13 4064"},
      {"STREAMS_BLOCKED bidi", [](FrameWriter& w) { return w.StreamsBlocked(true, 2); }, "16 02"},
      {"NEW_CONNECTION_ID",
       [&](FrameWriter& w) { return w.NewConnectionID(1, 0, ConnectionID(std::span(path, 4)), token); },
       "18 01 00 04 01020304 000102030405060708090a0b0c0d0e0f"},
      {"RETIRE_CONNECTION_ID", [](FrameWriter& w) { return w.RetireConnectionID(3); }, "19 03"},
      {"PATH_RESPONSE", [&](FrameWriter& w) { return w.PathResponse(path); }, "1b 0102030405060708"},
      {"CONNECTION_CLOSE transport",
       [](FrameWriter& w) { return w.ConnectionClose(false, code::kProtocolViolation, 0x08, "no"); }, "1c 0a 08 02 6e6f"},
      {"CONNECTION_CLOSE application", [](FrameWriter& w) { return w.ConnectionClose(true, 0, 0, ""); }, "1d 00 00"},
      {"DATAGRAM with length", [&](FrameWriter& w) { return w.Datagram(data); }, "31 03 616263"},
  };
  for (const auto& c : cases) {
    FrameWriter w(buf, sizeof buf);
    ASSERT_TRUE(c.write(w)) << c.what;
    // The expected text goes through Unhex and Hex to lose the spaces that separate its fields.
    EXPECT_EQ(Hex(buf, w.Size()), Hex(Unhex(c.want))) << c.what;
    // And the parser reads back exactly one frame of that type.
    WireReader r(std::span<const uint8_t>(buf, w.Size()));
    auto f = ParseFrame(r);
    ASSERT_TRUE(f) << c.what << ": " << f.error().Message();
    // Bytes left over would mean that the parser stopped short of what the writer produced.
    EXPECT_TRUE(r.Empty()) << c.what;
  }
}

TEST(QuicFrames, AckRangesReadBack) {
  // The bytes of the writer's ACK case, read the other way: 100 - 5 = 95 ends the first range, 95
  // - 3 - 2 = 90 and 90 - 10 = 80 give the second, 80 - 68 - 2 = 10 the third.
  auto b = Unhex("02 40 64 5234 02 05 03 0a 4044 00");
  WireReader r(b);
  auto f = ParseFrame(r);
  ASSERT_TRUE(f);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  f->ack.ForEachRange([&](uint64_t lo, uint64_t hi) { got.emplace_back(lo, hi); });
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{95, 100}, {80, 90}, {10, 10}}));
  EXPECT_EQ(f->ack.Smallest(), 10u);
  // The delay is the raw field, with no exponent applied.
  EXPECT_EQ(f->ack.delay, 0x1234u);
}

TEST(QuicFrames, WritersRespectTheRoom) {
  uint8_t buf[8];
  // The writer is told of 5 bytes although the array has 8. Type, stream ID and length take 3, as
  // offset 0 is left out, so 2 remain for data.
  FrameWriter w(buf, 5);
  const uint8_t data[10] = {};
  EXPECT_EQ(w.Stream(4, 0, data, true), 2) << "two bytes of data fit beside a 3-byte header";
  // A FIN here would end the stream after 2 of its 10 bytes; it has to wait for the frame that
  // carries the last of them.
  EXPECT_EQ(buf[0], 0x0a) << "no FIN: not all the data went";
  FrameWriter full(buf, 2);
  // Offset 1000 is a two-byte varint, so type, ID and offset alone need 4 bytes and the room is 2.
  // The answer is -1 because 0 is a success, as for the empty STREAM with FIN above.
  EXPECT_EQ(full.Stream(4, 1000, data, false), -1);
  EXPECT_EQ(full.Size(), 0u);
  FrameWriter one(buf, 1);
  // MAX_DATA with 1000 takes 3 bytes. A refused write must leave Size as it was, or a lone type
  // byte would stay in the packet.
  EXPECT_FALSE(one.MaxData(1000));
  EXPECT_EQ(one.Size(), 0u);
}

TEST(QuicFrames, MalformedFramesRefused) {
  struct Case {
    const char* what;
    const char* hex;
    uint64_t code;
  };
  // The ACK cases go below zero at different steps: 5 - 6 in the first range, then 5 - 1 = 4 and 4
  // - 4 - 2 = -2 in the gap, then 10 - 1 = 9, 9 - 0 - 2 = 7 and 7 - 8 = -1 in the range length.
  // The stream limits are 2^60 + 1, one above the highest allowed, and 4001 is PING's value 1
  // spread over two bytes.
  const Case cases[] = {
      {"unknown type", "21", code::kFrameEncodingError},
      {"DATAGRAM length past the packet", "31 05 6162", code::kFrameEncodingError},
      {"type not minimally encoded", "4001", code::kProtocolViolation},
      {"ACK first range above largest", "02 05 00 00 06", code::kFrameEncodingError},
      {"ACK gap below zero", "02 05 00 01 01 04 00", code::kFrameEncodingError},
      {"ACK range below zero", "02 0a 00 01 01 00 08", code::kFrameEncodingError},
      {"ACK truncated ranges", "02 0a 00 02 01 00 00", code::kFrameEncodingError},
      {"ACK_ECN without counts", "03 05 00 00 00 01", code::kFrameEncodingError},
      {"STREAM length past the packet", "0a 00 05 6162", code::kFrameEncodingError},
      {"STREAM offset plus length past 2^62", "0e 00 ffffffffffffffff 01 61", code::kFrameEncodingError},
      {"CRYPTO truncated", "06 00 04 6162", code::kFrameEncodingError},
      {"NEW_TOKEN empty", "07 00", code::kFrameEncodingError},
      {"MAX_STREAMS above 2^60", "12 d000000000000001", code::kFrameEncodingError},
      {"STREAMS_BLOCKED above 2^60", "17 d000000000000001", code::kFrameEncodingError},
      {"NEW_CONNECTION_ID of length 0", "18 01 00 00 000102030405060708090a0b0c0d0e0f", code::kFrameEncodingError},
      {"NEW_CONNECTION_ID of length 21", "18 01 00 15 000102030405060708090a0b0c0d0e0f1011121314 000102030405060708090a0b0c0d0e0f",
       code::kFrameEncodingError},
      {"NEW_CONNECTION_ID retiring past itself", "18 01 02 04 01020304 000102030405060708090a0b0c0d0e0f",
       code::kFrameEncodingError},
      {"NEW_CONNECTION_ID token cut", "18 01 00 04 01020304 0001020304", code::kFrameEncodingError},
      {"PATH_CHALLENGE short", "1a 01020304", code::kFrameEncodingError},
      {"CONNECTION_CLOSE reason past the end", "1c 00 00 05 6162", code::kFrameEncodingError},
      {"RESET_STREAM truncated", "04 00 00", code::kFrameEncodingError},
  };
  for (const auto& c : cases) {
    auto b = Unhex(c.hex);
    WireReader r(b);
    auto f = ParseFrame(r);
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(ErrorCode(f.error()), c.code) << c.what << ": " << f.error().Message();
  }
}

TEST(QuicFrames, AllowedByPacketType) {
  struct Case {
    uint64_t type;
    PacketType packet;
    bool allowed;
  };
  // The refused pairs put application data, an application close or HANDSHAKE_DONE into a packet
  // of the handshake. kStream | 7 sets the offset, length and FIN bits, so the check has to know
  // the STREAM types beyond the base value.
  const Case cases[] = {
      {frame::kCrypto, PacketType::kInitial, true},   {frame::kAck, PacketType::kHandshake, true},
      {frame::kStream, PacketType::kInitial, false},  {frame::kConnectionCloseApp, PacketType::kInitial, false},
      {frame::kConnectionClose, PacketType::kHandshake, true}, {frame::kHandshakeDone, PacketType::kHandshake, false},
      {frame::kNewToken, PacketType::kOneRTT, true},  {frame::kStream | 7, PacketType::kOneRTT, true},
      {frame::kDatagramLen, PacketType::kOneRTT, true}, {frame::kDatagram, PacketType::kZeroRTT, true},
      {frame::kDatagramLen, PacketType::kHandshake, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrameAllowed(c.type, c.packet), c.allowed) << FrameName(c.type) << " in " << PacketTypeName(c.packet);
  }
  // If an ACK called for an ACK, two idle ends would acknowledge each other without end.
  EXPECT_FALSE(AckEliciting(frame::kAck));
  EXPECT_FALSE(AckEliciting(frame::kPadding));
  EXPECT_TRUE(AckEliciting(frame::kPing));
}

TEST(QuicErrors, Texts) {
  // A TLS alert travels as 0x100 plus its number, so 0x31 (access denied) prints as 0x131.
  EXPECT_EQ(NewTransportError(code::kCryptoError + 0x31, true, "tls: access denied").Message(),
            "CRYPTO_ERROR 0x131 (remote): tls: access denied");
  // With no reason given, the colon goes as well.
  EXPECT_EQ(NewTransportError(code::kFlowControlError, false, "").Message(), "FLOW_CONTROL_ERROR (local)");
  EXPECT_EQ(NewApplicationError(0x10, true, "bye").Message(), "application error 0x10 (remote): bye");
  EXPECT_TRUE(IsTimeout(NewIdleTimeoutError(false)));
  EXPECT_NE(As<StatelessResetError>(NewStatelessResetError()), nullptr);
}

}  // namespace
}  // namespace engine::component::quic
