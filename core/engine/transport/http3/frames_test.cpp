/*
 * Checks the HTTP/3 frame reader, the SETTINGS writer and parser, and the QPACK encoder and
 * decoder against wire bytes written as hex. Hex turns that text into bytes. Trace feeds them to
 * one FrameReader in pieces of a chosen size and folds the events into a short string, so a frame
 * case is one line of input and one of expected text. Fields does the same for decoded header
 * lists. Errors are compared by their code name, so a case fails when the wrong code comes back,
 * not just when an error is absent.
 */
#include "core/engine/transport/http3/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::transport::http3 {
namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are skipped only between pairs, so a space inside a pair would be read as a digit. A lone
// last digit is dropped and nothing checks that the characters are hex, so the tables must be
// written with care.
Bytes Hex(std::string_view h) {
  Bytes out;
  // Setting bit 0x20 folds upper case to lower: 'D' becomes 'd', and 'd' - 'a' + 10 is 13. "d9"
  // therefore gives 13 << 4 | 9 = 0xd9.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(uint8_t(nib(h[i]) << 4 | nib(h[i + 1])));
    i += 2;
  }
  return out;
}

// Events as text: "S1=0,7=0" settings, "G4" goaway, "H3"/"T2" headers/trailers of that many
// bytes, "D3" data bytes (pieces joined); then "!" and the error's code name, or "!end" for a
// stream that ended inside a frame.
std::string Trace(FrameReader::StreamKind kind, const Bytes& wire, size_t piece) {
  // The one reader lives through the whole wire, so whatever a piece leaves unfinished has to
  // survive inside it until the next piece.
  FrameReader r(kind);
  std::string out;
  size_t data_run = 0;
  // One DATA frame yields a different number of events for each piece size. Summing them until
  // another event comes keeps the text the same: five bytes fed singly are five events but one "D5
  // ". A run of 0 prints nothing, which is why an empty DATA frame leaves no mark.
  auto flush = [&] {
    if (data_run) out += "D" + std::to_string(data_run) + " ";
    data_run = 0;
  };
  // The step must be above 0 or the loop would never advance. The last piece is shorter when the
  // size does not divide the wire.
  for (size_t at = 0; at < wire.size(); at += piece) {
    std::span<const uint8_t> in(wire.data() + at, std::min(piece, wire.size() - at));
    // Next takes what it used off the front of the span, and one piece can hold several frames, so
    // it is called until the piece is empty.
    while (!in.empty()) {
      auto ev = r.Next(in);
      // The first error ends the trace. Data counted before it is written out first, so the text
      // still shows how far the reader got.
      if (!ev) {
        flush();
        auto* h = As<H3Error>(ev.error());
        return out + "!" + std::string(h ? ErrorCodeName(h->code) : "not an H3Error");
      }
      switch (ev->type) {
        case FrameReader::Event::kData: data_run += ev->payload.size(); break;
        case FrameReader::Event::kHeaders:
          flush();
          out += (ev->trailers ? "T" : "H") + std::to_string(ev->payload.size()) + " ";
          break;
        case FrameReader::Event::kSettings: {
          flush();
          out += "S";
          // Bad settings are expected as an error from Next with no "S" before it, so the payload
          // parsed here has already passed the reader's own check.
          auto s = ParseSettings(ev->payload);
          for (size_t i = 0; s && i < s->size(); i++)
            out += (i ? "," : "") + std::to_string((*s)[i].id) + "=" + std::to_string((*s)[i].value);
          out += " ";
          break;
        }
        case FrameReader::Event::kGoaway:
          flush();
          out += "G" + std::to_string(ev->id) + " ";
          break;
        case FrameReader::Event::kNone: break;
      }
    }
  }
  flush();
  // Finish is asked only after all input went in without an error, and it fails if the last frame
  // is still incomplete.
  if (!r.Finish()) out += "!end";
  return out;
}

// The expected text is compared exactly, including the space that Trace puts after each event.
struct FrameCase {
  const char* name;
  FrameReader::StreamKind kind;
  std::string wire;  // hex
  std::string want;
};

TEST(Http3Frames, ControlAndResponseStreams) {
  // A response HEADERS frame of :status 200 (static index 25).
  const std::string head = "01 03 0000d9 ";
  // Each wire is type, length, payload, with numbers as QUIC varints. In the first case 04 04 is
  // SETTINGS of 4 bytes holding 1=0 and 7=0, then 07 01 04 is GOAWAY with id 4. The top two bits
  // of a number give its size: 4100 is 0x100 = 256, and 80004001 is 16385, one above 16 KiB. The
  // oversized cases carry no payload, so the length alone has to trigger the refusal.
  const FrameCase cases[] = {
      {"settings then goaway", FrameReader::kControl, "04 04 0100 0700  07 01 04", "S1=0,7=0 G4 "},
      {"empty settings", FrameReader::kControl, "04 00", "S "},
      {"unknown setting kept, reserved frame skipped", FrameReader::kControl, "04 03 21 4040  21 02 aabb  07 01 00",
       "S33=64 G0 "},
      {"duplicate SETTINGS frame", FrameReader::kControl, "04 00 04 00", "S !H3_FRAME_UNEXPECTED"},
      {"DATA first", FrameReader::kControl, "00 01 aa", "!H3_MISSING_SETTINGS"},
      {"GOAWAY first", FrameReader::kControl, "07 01 00", "!H3_MISSING_SETTINGS"},
      {"DATA on the control stream", FrameReader::kControl, "04 00 00 01 aa", "S !H3_FRAME_UNEXPECTED"},
      {"HEADERS on the control stream", FrameReader::kControl, "04 00 01 02 0000", "S !H3_FRAME_UNEXPECTED"},
      {"MAX_PUSH_ID from the server", FrameReader::kControl, "04 00 0d 01 00", "S !H3_FRAME_UNEXPECTED"},
      {"HTTP/2 PING type", FrameReader::kControl, "04 00 06 08 0000000000000000", "S !H3_FRAME_UNEXPECTED"},
      {"HTTP/2 WINDOW_UPDATE type", FrameReader::kControl, "04 00 08 04 00000001", "S !H3_FRAME_UNEXPECTED"},
      {"HTTP/2 setting id", FrameReader::kControl, "04 02 0232", "!H3_SETTINGS_ERROR"},
      {"setting sent twice", FrameReader::kControl, "04 04 0100 0101", "!H3_SETTINGS_ERROR"},
      {"setting cut", FrameReader::kControl, "04 01 01", "!H3_FRAME_ERROR"},
      {"GOAWAY with trailing bytes", FrameReader::kControl, "04 00 07 02 0000", "S !H3_FRAME_ERROR"},
      {"GOAWAY with a 2-byte id", FrameReader::kControl, "04 00 07 02 4100", "S G256 "},
      {"SETTINGS above 16 KiB", FrameReader::kControl, "04 8000 4001", "!H3_EXCESSIVE_LOAD"},
      {"control stream ends inside a frame", FrameReader::kControl, "04 04 0100", "!end"},
      {"response with body", FrameReader::kResponse, head + "00 03 616263  00 02 6465", "H3 D5 "},
      {"empty DATA frame", FrameReader::kResponse, head + "00 00", "H3 "},
      {"reserved frames and trailers", FrameReader::kResponse, head + "21 00 00 01 61 3f 01 ff 01 02 0000", "H3 D1 T2 "},
      {"DATA before HEADERS", FrameReader::kResponse, "00 01 61", "!H3_FRAME_UNEXPECTED"},
      {"DATA after the trailers", FrameReader::kResponse, head + "01 02 0000 00 01 61", "H3 T2 !H3_FRAME_UNEXPECTED"},
      {"HEADERS after the trailers", FrameReader::kResponse, head + "01 02 0000 01 02 0000", "H3 T2 !H3_FRAME_UNEXPECTED"},
      {"SETTINGS on a request stream", FrameReader::kResponse, "04 00", "!H3_FRAME_UNEXPECTED"},
      {"GOAWAY on a request stream", FrameReader::kResponse, head + "07 01 00", "H3 !H3_FRAME_UNEXPECTED"},
      {"PUSH_PROMISE without MAX_PUSH_ID", FrameReader::kResponse, "05 03 00 0000", "!H3_ID_ERROR"},
      {"HTTP/2 CONTINUATION type", FrameReader::kResponse, head + "09 00", "H3 !H3_FRAME_UNEXPECTED"},
      // A header section's length alone refuses it: 65537 as a 4-byte varint.
      {"header section above 64 KiB", FrameReader::kResponse, "01 80010001", "!H3_EXCESSIVE_LOAD"},
      {"header section of exactly 64 KiB is read", FrameReader::kResponse, "01 80010000", "!end"},
      {"response ends inside DATA", FrameReader::kResponse, head + "00 05 6162", "H3 D2 !end"},
      {"response ends inside a frame header", FrameReader::kResponse, head + "00", "H3 !end"},
  };
  for (const auto& c : cases) {
    const Bytes wire = Hex(c.wire);
    // The same text must come out however the bytes are cut. Pieces of 1 split every multi-byte
    // varint and payload, while the whole wire puts several frames into one span.
    for (size_t piece : {wire.size(), size_t(1), size_t(2), size_t(5)}) {
      if (piece == 0) continue;
      EXPECT_EQ(Trace(c.kind, wire, piece), c.want) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(Http3Frames, DataComesWithoutCopyInPieces) {
  // A DATA payload is handed out as pieces of the input as they come, not collected.
  const Bytes wire = Hex("01 03 0000d9 00 06 010203040506");
  FrameReader r(FrameReader::kResponse);
  // The HEADERS frame takes 2 + 3 = 5 bytes and the DATA header 2 more, so the payload starts at
  // offset 7 and two of its six bytes are in this span.
  std::span<const uint8_t> in(wire.data(), 9);  // HEADERS and 2 bytes of DATA's payload
  auto h = r.Next(in);
  ASSERT_TRUE(h && h->type == FrameReader::Event::kHeaders);
  auto d = r.Next(in);
  ASSERT_TRUE(d && d->type == FrameReader::Event::kData);
  // Pointer equality is the proof that nothing was copied. It also means a payload lives no longer
  // than the input buffer behind it.
  EXPECT_EQ(d->payload.data(), wire.data() + 7);
  EXPECT_EQ(d->payload.size(), 2u);
  EXPECT_TRUE(in.empty());
  // Four payload bytes are still due, so the reader must report an open frame although the input
  // is used up.
  EXPECT_TRUE(r.InsideFrame());
}

TEST(Http3Frames, InterimHeadsComeBeforeTheFinalOne) {
  const Bytes wire = Hex("01 03 0000 ff00");  // one HEADERS (contents do not matter here)
  FrameReader r(FrameReader::kResponse);
  std::span<const uint8_t> in(wire);
  // The same frame is fed three times. Only the call to InterimHeaders below keeps the second from
  // counting as trailers; the third, with no such call before it, does count as trailers.
  ASSERT_FALSE(r.Next(in)->trailers);
  r.InterimHeaders();  // a 103 head: the next HEADERS is the response's
  in = std::span<const uint8_t>(wire);
  ASSERT_FALSE(r.Next(in)->trailers);
  in = std::span<const uint8_t>(wire);
  ASSERT_TRUE(r.Next(in)->trailers);
}

TEST(Http3Frames, SettingsFrames) {
  struct Case {
    std::vector<Setting> settings;
    std::string want;
  } cases[] = {
      {{}, "0400"},
      {{{setting::kQpackMaxTableCapacity, 0}, {setting::kQpackBlockedStreams, 0}}, "0404 0100 0700"},
      // What a MASQUE client adds: SETTINGS_ENABLE_CONNECT_PROTOCOL and H3_DATAGRAM.
      {{{1, 0}, {7, 0}, {0x08, 1}, {0x33, 1}}, "0408 0100 0700 0801 3301"},
      {{{0x1f * 7 + 0x21, 16384}}, "0406 40fa 80004000"},
  };
  // In the last case the id is 31 * 7 + 33 = 250, too big for one byte, so it becomes 40fa. The
  // value 16384 is the first that needs four bytes, 80004000, and the payload length is 2 + 4 = 6.
  for (const auto& c : cases) {
    Bytes out;
    AppendSettingsFrame(out, c.settings);
    EXPECT_EQ(out, Hex(c.want)) << c.want;
    // Dropping two bytes removes type and length, which take one byte each here because no payload
    // reaches 64 bytes.
    auto back = ParseSettings(std::span(out).subspan(2));
    ASSERT_TRUE(back) << c.want;
    ASSERT_EQ(back->size(), c.settings.size());
    for (size_t i = 0; i < back->size(); i++) {
      EXPECT_EQ((*back)[i].id, c.settings[i].id);
      EXPECT_EQ((*back)[i].value, c.settings[i].value);
    }
  }
}

std::string Fields(const std::vector<Field>& f) {
  std::string out;
  for (const auto& x : f) out += x.name + ": " + x.value + "\n";
  return out;
}

TEST(Http3Qpack, DecodeSections) {
  // Huffman strings from RFC 7541 appendix C.4.
  const std::string www = "8c f1e3c2e5f23a6ba0ab90f4ff";
  // 2f is a literal name with the Huffman bit and a full 3-bit length, so the next byte adds on: 7
  // + 1 = 8 bytes. 89 is the Huffman bit with length 9 for the value.
  const std::string custom = "2f01 25a849e95ba97d7f 89 25a849e95bb8e8b4bf";
  // Name "x" and a Huffman value of 45000 zero bytes (length 127 + 44873 on a 7-bit prefix),
  // 72000 '0's once decoded: a field above 64 KiB from a 45 KiB section.
  std::string big = "0000 21 78 ff c9de02 ";
  // Huffman codes '0' as five zero bits, so every five zero bytes decode to eight characters.
  for (int i = 0; i < 45000; i++) big += "00";
  struct Case {
    const char* name;
    std::string section;
    std::string want;  // fields, or "!" and the error code name
  } cases[] = {
      {"static :status 200", "0000 d9", ":status: 200\n"},
      {"static :status 404 and content-type dns-message", "0000 db ec", ":status: 404\ncontent-type: application/dns-message\n"},
      {"name reference, Huffman value", "0000 50" + www, ":authority: www.example.com\n"},
      {"literal name and value, both Huffman", "0000 d9 " + custom, ":status: 200\ncustom-key: custom-value\n"},
      {"name reference, plain value", "0000 54 03 626172", "content-length: bar\n"},
      {"empty section", "0000", ""},
      {"dynamic table entry", "0000 80", "!QPACK_DECOMPRESSION_FAILED"},
      {"required insert count above 0", "0200 10", "!QPACK_DECOMPRESSION_FAILED"},
      {"static index out of range", "0000 ff7f", "!QPACK_DECOMPRESSION_FAILED"},
      {"cut string", "0000 50 8c f1e3", "!QPACK_DECOMPRESSION_FAILED"},
      {"cut prefix", "00", "!QPACK_DECOMPRESSION_FAILED"},
      {"field above 64 KiB once decoded", big, "!H3_EXCESSIVE_LOAD"},
  };
  // A new decoder per case keeps one failure from touching the next. In the table d9 is static
  // entry 25, as its low six bits say, and ff7f is 63 + 127 = 190, past the end of the static
  // table.
  for (const auto& c : cases) {
    QpackDecoder d;
    auto f = d.Decode(0, Hex(c.section));
    std::string got;
    if (f) {
      got = Fields(*f);
    } else {
      auto* h = As<H3Error>(f.error());
      got = "!" + std::string(h ? ErrorCodeName(h->code) : f.error().Message());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Http3Qpack, EncodeRequestHead) {
  QpackEncoder e;
  const std::vector<Field> fields = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "www.example.com"}, {":path", "/"},
      {"accept", "application/dns-message"}};
  auto s = e.Encode(0, fields);
  ASSERT_TRUE(s);
  // Static entries 17, 23, 1; :authority by name reference with the Huffman value of RFC
  // 7541 C.4.1; accept: application/dns-message is static entry 30.
  EXPECT_EQ(*s, Hex("0000 d1 d7 50 8cf1e3c2e5f23a6ba0ab90f4ff c1 de"));
  // Decoding the encoder's own output checks that names, values and order survive the trip through
  // table indexes.
  QpackDecoder d;
  auto back = d.Decode(0, *s);
  ASSERT_TRUE(back);
  EXPECT_EQ(Fields(*back), Fields(fields));
}

}  // namespace
}  // namespace engine::transport::http3
