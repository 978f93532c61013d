// ClientHello reading. Every offset is checked against the message bounds before the data
// length, so a structural fault is reported as such even while bytes are still missing.

#include <algorithm>
#include <vector>

#include "core/engine/component/sniffer/sniffer.h"

namespace engine::component::sniffer {

namespace {

constexpr uint8_t kRecordTypeHandshake = 22;
constexpr size_t kMaxPlaintext = 16384;
constexpr uint8_t kTypeClientHello = 1;
constexpr uint16_t kExtServerName = 0;
constexpr uint8_t kNameTypeHost = 0;

// Big-endian read without a bounds check; the caller must already know that at + 2 bytes are
// present.
size_t Be16(std::span<const uint8_t> d, size_t at) { return size_t(d[at]) << 8 | d[at + 1]; }

}  // namespace

Result<std::string> ReadClientHello(std::span<const uint8_t> data) {
  if (data.empty()) return errNeedAtLeastData(1);
  if (data[0] != kTypeClientHello) return ErrNotClientHello;
  if (data.size() < 4) return errNeedAtLeastData(4);
  // End of the message by its own 24-bit length, counted from the first byte; bytes beyond it are
  // never examined.
  const size_t msg_end = 4 + (size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3]);
  // Ok when offset p may be read up to; else the structural error or the length needed.
  auto require = [&](size_t p) -> Error {
    if (p > msg_end) return ErrNotClientHello;
    if (data.size() < p) return errNeedAtLeastData(p);
    return Error();
  };
  // 39 is the 4-byte header, 2-byte version, 32-byte random and the session id's length byte.
  if (msg_end < 39) return ErrNotClientHello;
  if (data.size() < 39) return errNeedAtLeastData(39);

  const size_t sid = data[38];
  if (sid > 32) return ErrNotClientHello;
  if (auto e = require(39 + sid)) return e;
  if (auto e = require(41 + sid)) return e;
  const size_t cs_len = Be16(data, 39 + sid);
  // Cipher suites are two bytes each, so an odd length cannot be a valid list.
  if (cs_len % 2 != 0) return ErrNotClientHello;
  const size_t comp = 41 + sid + cs_len;
  if (auto e = require(comp)) return e;
  if (auto e = require(comp + 1)) return e;
  // Offset of the extensions length. With a 32-byte session id, 4 bytes of suites and 1
  // compression method, comp is 77 and ext is 79, so the first extension starts at 81.
  const size_t ext = comp + 1 + data[comp];
  if (auto e = require(ext)) return e;
  if (ext == msg_end) return ErrNotClientHello;
  if (auto e = require(ext + 2)) return e;
  const size_t ext_end = ext + 2 + Be16(data, ext);
  // The extensions must fill the rest of the message exactly.
  if (ext_end != msg_end) return ErrNotClientHello;

  for (size_t pos = ext + 2;;) {
    if (pos >= ext_end) return ErrNotTLS;
    if (auto e = require(pos + 4)) return e;
    const size_t type = Be16(data, pos);
    const size_t len = Be16(data, pos + 2);
    const size_t next = pos + 4 + len;
    if (next > ext_end) return ErrNotClientHello;
    if (type != kExtServerName) {
      // The last extension is not server_name, so the answer is known without waiting for its
      // body.
      if (next == ext_end) return ErrNotTLS;
      if (data.size() < next) return errNeedAtLeastData(next);
      pos = next;
      continue;
    }
    if (len < 2) return ErrNotClientHello;
    if (auto e = require(pos + 6)) return e;
    const size_t list_end = pos + 6 + Be16(data, pos + 4);
    // The name list must fill its extension exactly, which also puts list_end within ext_end.
    if (list_end != next) return ErrNotClientHello;
    for (size_t entry = pos + 6; entry < list_end;) {
      if (auto e = require(entry + 3)) return e;
      const uint8_t name_type = data[entry];
      const size_t entry_end = entry + 3 + Be16(data, entry + 1);
      // Also catches an entry whose 3-byte header already crosses the end of the list.
      if (entry_end > list_end) return ErrNotClientHello;
      if (data.size() < entry_end) return errNeedAtLeastData(entry_end);
      if (name_type != kNameTypeHost) {
        entry = entry_end;
        continue;
      }
      std::string name(reinterpret_cast<const char*>(data.data()) + entry + 3, entry_end - entry - 3);
      // The empty test keeps back() from being called on an empty string.
      if (!name.empty() && name.back() == '.') return ErrNotClientHello;
      return name;
    }
    pos = next;
  }
}

Result<std::string> SniffTLS(std::span<const uint8_t> data) {
  // Payloads of the complete records before the current one; only a ClientHello that spans
  // records is copied together.
  std::vector<uint8_t> collected;
  for (size_t off = 0;;) {
    // Each call parses from the first byte again, so the caller passes everything received so far,
    // not just the new part.
    if (data.size() < off + 5) return errNeedAtLeastData(off + 5);
    if (data[off] != kRecordTypeHandshake || data[off + 1] != 3) return ErrNotTLS;
    const size_t plen = Be16(data, off + 3);
    if (plen > kMaxPlaintext) return ErrNotTLS;
    // Rejecting empty records means every accepted one brings handshake bytes.
    if (plen == 0) return ErrNotClientHello;
    const size_t rec_end = off + 5 + plen;
    const size_t avail_end = std::min(rec_end, data.size());
    auto payload = data.subspan(off + 5, avail_end - off - 5);

    std::span<const uint8_t> hs = payload;
    if (off > 0) {
      collected.insert(collected.end(), payload.begin(), payload.end());
      // The span is taken after the insert, which may move the buffer.
      hs = collected;
    }
    auto r = ReadClientHello(hs);
    if (r) return r;
    auto want = NeedLength(r.error());
    // Only a request for more bytes leads on to the next record; a name or a structural error is
    // final.
    if (!want) return r.error();
    // Turns a need in handshake bytes into one in stream bytes, capped at this record's end
    // because another header follows there. With 20 of 100 payload bytes present and 39 wanted, it
    // asks for 25 + min(80, 19) = 44. The subtraction cannot wrap, as a need always exceeds the
    // bytes given.
    if (rec_end > data.size()) return errNeedAtLeastData(avail_end + std::min(rec_end - avail_end, *want - hs.size()));
    if (off == 0) collected.assign(payload.begin(), payload.end());
    off = rec_end;
  }
}

}  // namespace engine::component::sniffer
