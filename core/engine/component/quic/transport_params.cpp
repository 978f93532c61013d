/*
 * Writes and reads the QUIC transport parameters, a sequence of id, length and value, and compares
 * a server's new limits with remembered ones. Encode serves both roles, adding the server-only
 * parameters for a server and leaving out some values that equal the defaults. Parse starts from
 * those same defaults, walks the sequence once, and checks each value before storing it. What
 * concerns the whole set, namely which parameters must be present, is checked after the loop,
 * since they may come in any order. The first violation ends the parse with an error and no
 * partial result.
 */
#include "core/engine/component/quic/transport_params.h"

#include <cstring>

#include "core/engine/component/quic/errors.h"

namespace engine::component::quic {

namespace {
Error ParamError(std::string reason) { return NewTransportError(code::kTransportParameterError, false, std::move(reason)); }

// The length in the middle is that of the value's own varint: 1200 takes two bytes, so
// max_udp_payload_size is written as 03 02 44 b0.
void PutInt(WireWriter& w, uint64_t id, uint64_t v) {
  w.Varint(id);
  w.Varint(VarintLen(v));
  w.Varint(v);
}

// An empty connection ID is still written, with length 0. That differs from leaving the parameter
// out, and Parse keeps the two apart.
void PutCID(WireWriter& w, uint64_t id, const ConnectionID& c) {
  w.Varint(id);
  w.Varint(c.len);
  w.Put(c.Span());
}
}  // namespace

namespace {
std::vector<uint8_t> Encode(const TransportParameters& p, bool server) {
  std::vector<uint8_t> out;
  WireWriter w(out);
  // For a client these fields are passed over even when set, as a server must refuse them.
  if (server) {
    if (p.original_destination_connection_id) PutCID(w, param::kOriginalDestinationConnectionID, *p.original_destination_connection_id);
    if (p.stateless_reset_token) {
      w.Varint(param::kStatelessResetToken);
      w.Varint(16);
      w.Put(*p.stateless_reset_token);
    }
    if (p.retry_source_connection_id) PutCID(w, param::kRetrySourceConnectionID, *p.retry_source_connection_id);
  }
  // Left out at 0, because a missing parameter reads back as the default 0. The tests against 3
  // and 25 below follow the same rule, so they must stay in step with the defaults in
  // TransportParameters.
  if (p.max_idle_timeout_ms) PutInt(w, param::kMaxIdleTimeout, p.max_idle_timeout_ms);
  PutInt(w, param::kMaxUDPPayloadSize, p.max_udp_payload_size);
  PutInt(w, param::kInitialMaxData, p.initial_max_data);
  PutInt(w, param::kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local);
  PutInt(w, param::kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote);
  PutInt(w, param::kInitialMaxStreamDataUni, p.initial_max_stream_data_uni);
  PutInt(w, param::kInitialMaxStreamsBidi, p.initial_max_streams_bidi);
  PutInt(w, param::kInitialMaxStreamsUni, p.initial_max_streams_uni);
  if (p.ack_delay_exponent != 3) PutInt(w, param::kAckDelayExponent, p.ack_delay_exponent);
  if (p.max_ack_delay_ms != 25) PutInt(w, param::kMaxAckDelay, p.max_ack_delay_ms);
  if (p.disable_active_migration) {
    // A flag: its presence is the value, so the length is 0.
    w.Varint(param::kDisableActiveMigration);
    w.Varint(0);
  }
  PutInt(w, param::kActiveConnectionIDLimit, p.active_connection_id_limit);
  if (p.initial_source_connection_id) PutCID(w, param::kInitialSourceConnectionID, *p.initial_source_connection_id);
  if (p.max_datagram_frame_size) PutInt(w, param::kMaxDatagramFrameSize, p.max_datagram_frame_size);
  if (p.version_information) {
    w.Varint(param::kVersionInformation);
    // Four bytes for the chosen version and four for each available one: two available versions
    // make 12.
    w.Varint(4 * (1 + p.version_information->available.size()));
    w.U32(p.version_information->chosen);
    for (uint32_t v : p.version_information->available) w.U32(v);
  }
  return out;
}
}  // namespace

std::vector<uint8_t> EncodeClientParameters(const TransportParameters& p) { return Encode(p, false); }
std::vector<uint8_t> EncodeServerParameters(const TransportParameters& p) { return Encode(p, true); }

// Goes through a table that pairs each limit's name with its member, so a further limit needs just
// one more row. Equal or higher values pass: with initial_max_data remembered as 1000, 1000 is
// accepted and 999 is an error. The first lowered limit found is the one reported.
Result<void> CheckRememberedParameters(const TransportParameters& remembered, const TransportParameters& now) {
  struct Limit {
    const char* name;
    uint64_t TransportParameters::*field;
  };
  static constexpr Limit kLimits[] = {
      {"active_connection_id_limit", &TransportParameters::active_connection_id_limit},
      {"initial_max_data", &TransportParameters::initial_max_data},
      {"initial_max_stream_data_bidi_local", &TransportParameters::initial_max_stream_data_bidi_local},
      {"initial_max_stream_data_bidi_remote", &TransportParameters::initial_max_stream_data_bidi_remote},
      {"initial_max_stream_data_uni", &TransportParameters::initial_max_stream_data_uni},
      {"initial_max_streams_bidi", &TransportParameters::initial_max_streams_bidi},
      {"initial_max_streams_uni", &TransportParameters::initial_max_streams_uni},
      {"max_datagram_frame_size", &TransportParameters::max_datagram_frame_size},
  };
  for (const auto& l : kLimits) {
    if (now.*l.field < remembered.*l.field) {
      return NewTransportError(code::kProtocolViolation, false, Sprintf("0-RTT accepted but %s lowered", l.name));
    }
  }
  return Ok();
}

namespace {
// Parameters that do not appear keep the defaults of TransportParameters. The flag from_server
// decides which ids are allowed and which must be present.
Result<TransportParameters> Parse(std::span<const uint8_t> data, bool from_server) {
  TransportParameters p;
  WireReader r(data);
  // Ids below 0x40 that were seen; a repeated one is an error.
  uint64_t seen = 0;
  while (!r.Empty()) {
    uint64_t id = 0, len = 0;
    std::span<const uint8_t> body;
    // The length is compared with what is left before it is narrowed to size_t, so a huge varint
    // cannot be cut down to a small length.
    if (!r.Varint(&id) || !r.Varint(&len) || len > r.Left() || !r.Bytes(size_t(len), &body)) {
      return ParamError("truncated transport parameter");
    }
    // The mask has 64 bits, and a shift by 64 or more would be undefined, hence the guard. Unknown
    // ids below 64 are held to the no-repeat rule too; higher ids are not tracked, and the switch
    // below ignores them.
    if (id < 64) {
      if (seen & (uint64_t(1) << id)) return ParamError(Sprintf("transport parameter 0x%x repeated", id));
      seen |= uint64_t(1) << id;
    }
    if (!from_server && (id == param::kOriginalDestinationConnectionID || id == param::kStatelessResetToken ||
                         id == param::kPreferredAddress || id == param::kRetrySourceConnectionID)) {
      return ParamError(Sprintf("server-only transport parameter 0x%x from the client", id));
    }
    // A reader over this one value. The outer reader is already past it, so a case that reads
    // little or nothing of the value cannot put the loop out of step.
    WireReader b(body);
    uint64_t v = 0;
    // The varint must fill the value exactly: 44 b0 is 1200, while 44 b0 00 is refused for the
    // byte left over.
    auto integer = [&]() -> bool { return b.Varint(&v) && b.Empty(); };
    // An empty value is accepted and gives a present ID of length 0.
    auto cid = [&](std::optional<ConnectionID>* out) -> Result<void> {
      if (body.size() > kMaxConnectionIDLen) return ParamError("connection ID parameter too long");
      *out = ConnectionID(body);
      return Ok();
    };
    switch (id) {
      case param::kOriginalDestinationConnectionID: {
        auto c = cid(&p.original_destination_connection_id);
        if (!c) return c.error();
        break;
      }
      case param::kInitialSourceConnectionID: {
        auto c = cid(&p.initial_source_connection_id);
        if (!c) return c.error();
        break;
      }
      case param::kRetrySourceConnectionID: {
        auto c = cid(&p.retry_source_connection_id);
        if (!c) return c.error();
        break;
      }
      case param::kStatelessResetToken:
        // The copy below takes 16 bytes, so the length must be settled first.
        if (body.size() != 16) return ParamError("stateless_reset_token of the wrong length");
        p.stateless_reset_token.emplace();
        std::memcpy(p.stateless_reset_token->data(), body.data(), 16);
        break;
      case param::kDisableActiveMigration:
        if (!body.empty()) return ParamError("disable_active_migration with a value");
        p.disable_active_migration = true;
        break;
      case param::kPreferredAddress: {
        PreferredAddress a;
        std::span<const uint8_t> v4, v6, c, tok;
        uint8_t clen = 0;
        // The fields are read in wire order, and the ID's length is tested before it is used to
        // take bytes. The fixed fields make 41 bytes, so with an 8-byte ID the value is 49 long.
        // Unlike the other connection IDs here, this one must not be empty.
        if (!b.Bytes(4, &v4) || !b.U16(&a.ipv4_port) || !b.Bytes(16, &v6) || !b.U16(&a.ipv6_port) || !b.U8(&clen) ||
            clen == 0 || clen > kMaxConnectionIDLen || !b.Bytes(clen, &c) || !b.Bytes(16, &tok) || !b.Empty()) {
          return ParamError("malformed preferred_address");
        }
        std::memcpy(a.ipv4.data(), v4.data(), 4);
        std::memcpy(a.ipv6.data(), v6.data(), 16);
        a.cid = ConnectionID(c);
        std::memcpy(a.reset_token.data(), tok.data(), 16);
        p.preferred_address = a;
        break;
      }
      case param::kVersionInformation: {
        // The chosen version, then the available ones; none of them may be 0.
        if (body.size() < 4 || body.size() % 4 != 0) return ParamError("malformed version_information");
        VersionInformation vi;
        uint32_t x = 0;
        if (!b.U32(&vi.chosen) || vi.chosen == 0) return ParamError("version_information without a chosen version");
        // The length is a multiple of 4, so this loop ends with nothing left over. A value of just
        // 4 bytes gives a chosen version and an empty list.
        while (b.U32(&x)) {
          if (x == 0) return ParamError("version_information with version 0");
          vi.available.push_back(x);
        }
        p.version_information = std::move(vi);
        break;
      }
      case param::kMaxIdleTimeout:
      case param::kMaxUDPPayloadSize:
      case param::kInitialMaxData:
      case param::kInitialMaxStreamDataBidiLocal:
      case param::kInitialMaxStreamDataBidiRemote:
      case param::kInitialMaxStreamDataUni:
      case param::kInitialMaxStreamsBidi:
      case param::kInitialMaxStreamsUni:
      case param::kAckDelayExponent:
      case param::kMaxAckDelay:
      case param::kActiveConnectionIDLimit:
      case param::kMaxDatagramFrameSize:
        // The integer parameters share this read; the inner switch then applies each one's range
        // and stores v.
        if (!integer()) return ParamError(Sprintf("transport parameter 0x%x is not one integer", id));
        switch (id) {
          case param::kMaxIdleTimeout: p.max_idle_timeout_ms = v; break;
          case param::kMaxUDPPayloadSize:
            if (v < 1200) return ParamError("max_udp_payload_size below 1200");
            p.max_udp_payload_size = v;
            break;
          case param::kInitialMaxData: p.initial_max_data = v; break;
          case param::kInitialMaxStreamDataBidiLocal: p.initial_max_stream_data_bidi_local = v; break;
          case param::kInitialMaxStreamDataBidiRemote: p.initial_max_stream_data_bidi_remote = v; break;
          case param::kInitialMaxStreamDataUni: p.initial_max_stream_data_uni = v; break;
          case param::kInitialMaxStreamsBidi:
          case param::kInitialMaxStreamsUni:
            // Exactly 2^60 is allowed. A stream ID carries two type bits below the stream's
            // number, so more streams would not fit the 62 bits of a varint.
            if (v > (uint64_t(1) << 60)) return ParamError("stream limit above 2^60");
            (id == param::kInitialMaxStreamsBidi ? p.initial_max_streams_bidi : p.initial_max_streams_uni) = v;
            break;
          case param::kAckDelayExponent:
            if (v > 20) return ParamError("ack_delay_exponent above 20");
            p.ack_delay_exponent = v;
            break;
          case param::kMaxAckDelay:
            // 16383 is the largest value accepted.
            if (v >= (uint64_t(1) << 14)) return ParamError("max_ack_delay of 2^14 ms or more");
            p.max_ack_delay_ms = v;
            break;
          case param::kActiveConnectionIDLimit:
            // 2 is also the default, so a peer can only raise the limit by sending it.
            if (v < 2) return ParamError("active_connection_id_limit below 2");
            p.active_connection_id_limit = v;
            break;
          case param::kMaxDatagramFrameSize: p.max_datagram_frame_size = v; break;
        }
        break;
      default:
        break;  // unknown and reserved parameters are ignored
    }
  }
  // Only presence is tested, and an empty ID counts as present. Whether the IDs match those seen
  // in the packets is for the caller to compare. A missing retry_source_connection_id is no error
  // here, because Parse is not told whether there was a Retry.
  if (!p.initial_source_connection_id) return ParamError("initial_source_connection_id missing");
  if (from_server && !p.original_destination_connection_id) return ParamError("original_destination_connection_id missing");
  return p;
}
}  // namespace

Result<TransportParameters> ParseServerParameters(std::span<const uint8_t> data) { return Parse(data, true); }
Result<TransportParameters> ParseClientParameters(std::span<const uint8_t> data) { return Parse(data, false); }

}  // namespace engine::component::quic
