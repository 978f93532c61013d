/*
 * Converts DNS messages between wire bytes and Msg and RR values, with libknot doing the work on
 * names, records and client subnets. Unpack walks the header, the questions and the three record
 * sections with one running offset, and PackLimited feeds a Packer in the same order. Names are
 * kept as presentation text, while record data stays in uncompressed wire form, which the New,
 * Decode and Encode functions build and read. A response code wider than four bits is split
 * between the header and the OPT record's TTL, so packing and unpacking both treat OPT specially.
 * Scratch buffers are per thread, so calls on different threads don't share them.
 */
#include "core/engine/dns/msg/msg.h"

extern "C" {
#include <libknot/libknot.h>
#include <libknot/packet/rrset-wire.h>
}

#include <cstring>
#include <random>

namespace engine::dns::msg {

const Error ErrId = NewError("dns: id mismatch");
const Error ErrShortRead = NewError("dns: short read");
const Error ErrBuf = NewError("dns: buffer size too small");

namespace {

constexpr size_t kHeader = 12;
// The largest message a 16-bit length can describe, and so the size of the scratch buffers.
constexpr size_t kMaxMsg = 65535;

// Big-endian, with no bounds check: callers make sure that two bytes are there. The bytes 0x01
// 0x2C read as 300.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Append16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Append32(std::vector<uint8_t>& b, uint32_t v) {
  Append16(b, static_cast<uint16_t>(v >> 16));
  Append16(b, static_cast<uint16_t>(v));
}

Error KnotError(std::string_view what, int code) { return Errorf("dns: %s: %s", what, knot_strerror(code)); }

// Expects an uncompressed name that has already been checked. One that can't be printed comes out
// as the root, ".".
std::string DnameText(const knot_dname_t* d) {
  char buf[KNOT_DNAME_TXT_MAXLEN + 1];
  if (!knot_dname_to_str(buf, d, sizeof buf)) return ".";
  return buf;
}

// The wire form of a presentation name into storage; null when the text is not a name.
const knot_dname_t* DnameFrom(std::string_view name, knot_dname_storage_t storage) {
  // Empty text stands for the root. The result points into the caller's storage, which therefore
  // has to outlive it.
  if (name.empty()) name = ".";
  // The codec reads a terminated text; a name's text fits on the stack (a longer text is
  // handed over as it is, for the codec to judge).
  if (name.size() > KNOT_DNAME_TXT_MAXLEN) return knot_dname_from_str(storage, std::string(name).c_str(), KNOT_DNAME_MAXLEN);
  // This type has one byte more than the longest name text, so the terminator fits even when the
  // size equals the limit checked above.
  knot_dname_txt_storage_t text;
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
  return knot_dname_from_str(storage, text, KNOT_DNAME_MAXLEN);
}

std::vector<uint8_t> DnameWire(std::string_view name) {
  knot_dname_storage_t st;
  auto d = DnameFrom(name, st);
  if (!d) return {0};
  return std::vector<uint8_t>(d, d + knot_dname_size(d));
}

// Reads a (possibly compressed) name at pos of the whole message.
Result<std::string> ReadName(std::span<const uint8_t> wire, size_t& pos) {
  const uint8_t* base = wire.data();
  int len = knot_dname_wire_check(base + pos, base + wire.size(), base);
  if (len <= 0) return Errorf("dns: bad name: %s", knot_strerror(len == 0 ? KNOT_EMALF : len));
  knot_dname_storage_t st;
  if (knot_dname_unpack(st, base + pos, sizeof st, base) < 0) return NewError("dns: bad name");
  // The length is what the name takes up at this spot in the message, not its unpacked size. A
  // label "www" followed by a compression pointer advances by 4 + 2 = 6 bytes, however long the
  // full name is. On failure pos stays where it was.
  pos += static_cast<size_t>(len);
  return DnameText(st);
}

// Writes messages section by section; records that do not fit make Add return false.
class Packer {
 public:
  Packer(std::span<uint8_t> out, size_t limit) : out_(out), cap_(std::min(limit, out.size())) {
    std::memset(&info_, 0, sizeof info_);
    std::memset(&compr_, 0, sizeof compr_);
    compr_.wire = out_.data();
    // This points into the Packer itself, so a copied or moved Packer would compress through the
    // old object's state.
    compr_.rrinfo = &info_;
  }

  // Must come first, as it clears the header and sets the write position behind it. The record
  // counts stay zero until Finish.
  bool Header(const Msg& m) {
    if (cap_ < kHeader) return false;
    uint8_t* h = out_.data();
    std::memset(h, 0, kHeader);
    Put16(h, m.id);
    uint8_t f1 = static_cast<uint8_t>((m.opcode & 0xF) << 3);
    if (m.response) f1 |= 0x80;
    if (m.authoritative) f1 |= 0x04;
    if (m.truncated) f1 |= 0x02;
    if (m.recursion_desired) f1 |= 0x01;
    // Only the low four bits fit here; OptTTL puts the rest into the OPT record. Rcode 23 is
    // written as 7 here and as 1 there.
    uint8_t f2 = static_cast<uint8_t>(m.rcode & 0xF);
    if (m.recursion_available) f2 |= 0x80;
    if (m.zero) f2 |= 0x40;
    if (m.authenticated_data) f2 |= 0x20;
    if (m.checking_disabled) f2 |= 0x10;
    h[2] = f1;
    h[3] = f2;
    pos_ = kHeader;
    return true;
  }

  // Gives an error for a bad name, false when the question doesn't fit and true when it was
  // written. The 4 extra bytes are the type and the class.
  Result<bool> AddQuestion(const Question& q) {
    knot_dname_storage_t st;
    auto d = DnameFrom(q.name, st);
    if (!d) return Errorf("dns: bad name %s", Quote(q.name));
    size_t n = knot_dname_size(d);
    if (pos_ + n + 4 > cap_) return false;
    uint8_t* p = out_.data() + pos_;
    std::memcpy(p, d, n);
    if (counts_[0] == 0) {
      // Later names compress against the first question name.
      compr_.suffix.pos = static_cast<uint16_t>(pos_);
      compr_.suffix.labels = static_cast<uint8_t>(knot_dname_labels(d, nullptr));
    }
    Put16(p + n, q.qtype);
    Put16(p + n + 2, q.qclass);
    pos_ += n + 4;
    counts_[0]++;
    return true;
  }

  // section 1 answer, 2 authority, 3 additional.
  Result<bool> AddRR(int section, const RR& rr, uint32_t ttl) {
    knot_dname_storage_t st;
    auto d = DnameFrom(rr.name, st);
    if (!d) return Errorf("dns: bad name %s", Quote(rr.name));
    // The wire format stores this length in 16 bits, and the cast below would cut a larger one.
    if (rr.rdata.size() > 65535) return NewError("dns: rdata too long");
    knot_rrset_t rs;
    knot_rrset_init(&rs, const_cast<knot_dname_t*>(d), rr.type, rr.cls, ttl);
    // The record's data laid out as a one-record set in this thread's storage: the codec
    // writes from it without an allocation per record.
    const auto len = static_cast<uint16_t>(rr.rdata.size());
    // Made of 16-bit units so that the codec's structure, which starts with a 16-bit length, is
    // aligned. Adding 1 before halving rounds an odd byte count up. It is sized for the largest
    // record data, so it never grows.
    thread_local std::vector<uint16_t> storage((knot_rdata_size(65535) + 1) / 2);
    auto* rd = reinterpret_cast<knot_rdata_t*>(storage.data());
    knot_rdata_init(rd, len, rr.rdata.data());
    rs.rrs.count = 1;
    rs.rrs.size = static_cast<uint32_t>(knot_rdata_size(len));
    rs.rrs.rdata = rd;
    // The codec keeps its compression hints for one record here, so they are cleared each time and
    // the record's start is set anew.
    std::memset(&info_, 0, sizeof info_);
    info_.pos = static_cast<uint16_t>(pos_);
    // Compression is on only after a question name with at least one label was written. With no
    // room left at all, the codec isn't called and the result is the same as for a record that
    // doesn't fit.
    int n = pos_ < cap_ ? knot_rrset_to_wire_extra(&rs, out_.data() + pos_, static_cast<uint16_t>(cap_ - pos_), 0,
                                                    compr_.suffix.labels ? &compr_ : nullptr, 0)
                        : KNOT_ESPACE;
    // Lack of room is an answer, not an error, so that Truncate can drop the record. The position
    // hasn't moved, so any bytes already written lie outside the message.
    if (n == KNOT_ESPACE) return false;
    if (n < 0) return KnotError("pack", n);
    pos_ += static_cast<size_t>(n);
    counts_[section]++;
    return true;
  }

  // Call this last: it fills in the four counts at offsets 4, 6, 8 and 10 and returns the length
  // of the message.
  size_t Finish() {
    uint8_t* h = out_.data();
    for (int i = 0; i < 4; i++) Put16(h + 4 + 2 * i, counts_[i]);
    return pos_;
  }
  size_t Pos() const { return pos_; }
  void SetCap(size_t cap) { cap_ = std::min(cap, out_.size()); }
  void SetTC() { out_[2] |= 0x02; }

 private:
  std::span<uint8_t> out_;
  size_t cap_;
  size_t pos_ = 0;
  uint16_t counts_[4] = {0, 0, 0, 0};
  knot_rrinfo_t info_;
  knot_compr_t compr_;
};

// Replaces the top byte and keeps the version and flags below it. With rcode 23, 23 >> 4 is 1, so
// a TTL of 0x00008000 goes out as 0x01008000. Other records keep their TTL.
uint32_t OptTTL(const Msg& m, const RR& rr) {
  if (rr.type != TypeOPT) return rr.ttl;
  // The extended rcode bits live in the top byte of the OPT TTL.
  return (rr.ttl & 0x00FFFFFFu) | (static_cast<uint32_t>(m.rcode >> 4) << 24);
}

Result<size_t> PackLimited(const Msg& m, std::span<uint8_t> out, size_t limit, bool truncate, bool* dropped) {
  Packer p(out, limit);
  if (!p.Header(m)) return ErrBuf;
  for (const auto& q : m.question) {
    auto r = p.AddQuestion(q);
    if (!r) return r.error();
    if (!*r) return ErrBuf;
  }
  const RR* opt = m.IsEdns0();
  size_t opt_size = 0;
  if (truncate && opt) {
    opt_size = 1 + 10 + opt->rdata.size();
    if (p.Pos() + opt_size > limit) return ErrBuf;
    p.SetCap(limit - opt_size);
  }
  const std::vector<RR>* sections[3] = {&m.answer, &m.ns, &m.extra};
  bool full = false;
  for (int s = 0; s < 3; s++) {
    for (const auto& rr : *sections[s]) {
      if (truncate && &rr == opt) continue;
      if (full) {
        if (s < 2 && dropped) *dropped = true;
        continue;
      }
      auto r = p.AddRR(s + 1, rr, OptTTL(m, rr));
      if (!r) return r.error();
      if (!*r) {
        if (!truncate) return ErrBuf;
        full = true;
        if (s < 2 && dropped) *dropped = true;
      }
    }
  }
  if (truncate && opt) {
    p.SetCap(limit);
    auto r = p.AddRR(3, *opt, OptTTL(m, *opt));
    if (!r) return r.error();
  }
  size_t n = p.Finish();
  if (truncate && dropped && *dropped) p.SetTC();
  return n;
}

}  // namespace

std::string Question::String() const { return name + "\t" + ClassToString(qclass) + "\t" + TypeToString(qtype); }

// The generator is per thread, so it needs no lock; the id is the low 16 bits of its next number.
Msg Msg::Query(std::string_view fqdn, uint16_t qtype, uint16_t qclass) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  Msg m;
  m.id = static_cast<uint16_t>(rng());
  m.recursion_desired = true;
  m.question.push_back(Question{std::string(fqdn), qtype, qclass});
  return m;
}

// Turns this message into a reply in place. The record sections and the authoritative and
// recursion-available flags are left as they are, the rcode is reset to success, and only the
// first question is kept.
Msg& Msg::SetReply(const Msg& req) {
  id = req.id;
  response = true;
  opcode = req.opcode;
  // For other opcodes these two flags keep the values they had in this message.
  if (opcode == OpcodeQuery) {
    recursion_desired = req.recursion_desired;
    checking_disabled = req.checking_disabled;
  }
  rcode = RcodeSuccess;
  // The question's storage is reused: a cached answer already holds one of the same size.
  if (req.question.empty()) {
    question.clear();
  } else if (&req == this) {
    // When a message replies to itself its first question is already in place, so only the surplus
    // ones are dropped.
    question.resize(1);
  } else {
    question.resize(1);
    question[0] = req.question[0];
  }
  return *this;
}

// Returns the first OPT record of the additional section, or null. The pointer goes into extra, so
// adding or removing records there can invalidate it.
const RR* Msg::IsEdns0() const {
  for (const auto& rr : extra)
    if (rr.type == TypeOPT) return &rr;
  return nullptr;
}
RR* Msg::IsEdns0() {
  for (auto& rr : extra)
    if (rr.type == TypeOPT) return &rr;
  return nullptr;
}

// Either the whole message is read or an error is returned; no partial message comes back. Bytes
// behind the last counted record are ignored.
Result<Msg> Unpack(std::span<const uint8_t> wire) {
  if (wire.size() < kHeader) return ErrShortRead;
  const uint8_t* h = wire.data();
  Msg m;
  m.id = Get16(h);
  m.response = h[2] & 0x80;
  m.opcode = (h[2] >> 3) & 0xF;
  m.authoritative = h[2] & 0x04;
  m.truncated = h[2] & 0x02;
  m.recursion_desired = h[2] & 0x01;
  m.recursion_available = h[3] & 0x80;
  m.zero = h[3] & 0x40;
  m.authenticated_data = h[3] & 0x20;
  m.checking_disabled = h[3] & 0x10;
  m.rcode = h[3] & 0xF;
  uint16_t counts[4] = {Get16(h + 4), Get16(h + 6), Get16(h + 8), Get16(h + 10)};
  size_t pos = kHeader;
  m.question.reserve(counts[0]);
  for (int i = 0; i < counts[0]; i++) {
    auto name = ReadName(wire, pos);
    if (!name) return name.error();
    if (pos + 4 > wire.size()) return ErrShortRead;
    m.question.push_back(Question{std::move(*name), Get16(h + pos), Get16(h + pos + 2)});
    pos += 4;
  }
  std::vector<RR>* sections[3] = {&m.answer, &m.ns, &m.extra};
  for (int s = 0; s < 3; s++) {
    sections[s]->reserve(counts[s + 1]);
    for (int i = 0; i < counts[s + 1]; i++) {
      if (pos >= wire.size()) return ErrShortRead;
      knot_rrset_t rs;
      knot_rrset_init_empty(&rs);
      // Moves pos past the record on success and expands compressed names in the data, so the
      // copied data no longer depends on the message.
      int e = knot_rrset_rr_from_wire(wire.data(), &pos, wire.size(), &rs, nullptr, false);
      if (e != KNOT_EOK) return KnotError("unpack record", e);
      RR rr;
      rr.name = DnameText(rs.owner);
      rr.type = rs.type;
      rr.cls = rs.rclass;
      rr.ttl = rs.ttl;
      if (rs.rrs.count > 0) {
        const knot_rdata_t* rd = rs.rrs.rdata;
        rr.rdata.assign(rd->data, rd->data + rd->len);
      }
      // Frees the owner name and data that the codec allocated, so it has to follow the copies
      // above.
      knot_rrset_clear(&rs, nullptr);
      sections[s]->push_back(std::move(rr));
    }
  }
  // Joins the two parts of the response code. Header bits of 7 and an OPT TTL of 0x01008000 give 7
  // | 1 << 4 = 23. A second OPT record is refused, so at most one can contribute.
  int opts = 0;
  for (const auto& rr : m.extra) {
    if (rr.type != TypeOPT) continue;
    if (++opts > 1) return NewError("dns: more than one OPT record");
    m.rcode = static_cast<uint16_t>(m.rcode | ((rr.ttl >> 24) & 0xFF) << 4);
  }
  return m;
}

// Returns the number of bytes written. A message that doesn't fit gives ErrBuf, even if some of it
// was already written to out.
Result<size_t> PackInto(const Msg& m, std::span<uint8_t> out) { return PackLimited(m, out, kMaxMsg, false, nullptr); }

// Packs into a scratch buffer that is reused by the thread, then copies out just the bytes used.
Result<std::vector<uint8_t>> Pack(const Msg& m) {
  thread_local std::vector<uint8_t> buf(kMaxMsg);
  auto n = PackInto(m, buf);
  if (!n) return n.error();
  return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n));
}

// Changes the message only if it doesn't already pack into size bytes. Whole records are dropped
// from the end, and the OPT record is kept.
void Truncate(Msg& m, size_t size) {
  if (size < kHeader) size = kHeader;
  thread_local std::vector<uint8_t> buf(kMaxMsg);
  auto whole = PackInto(m, buf);
  if (whole && *whole <= size) return;
  // Count how many records of each section fit, in order, and keep those.
  Msg probe = m;
  const RR* opt = m.IsEdns0();
  std::optional<RR> opt_copy;
  if (opt) opt_copy = *opt;
  // The OPT record is left out of the count and added back at the end, so it can't be lost to the
  // records before it.
  probe.extra.clear();
  for (const auto& rr : m.extra)
    if (rr.type != TypeOPT) probe.extra.push_back(rr);
  // An OPT record takes 1 byte for the root name and 10 for type, class, TTL and data length, plus
  // its data. With a size of 512 and an empty OPT, 501 bytes remain for the rest.
  size_t opt_size = opt_copy ? 11 + opt_copy->rdata.size() : 0;
  Packer p(buf, size > opt_size ? size - opt_size : kHeader);
  p.Header(probe);
  for (const auto& q : probe.question) (void)p.AddQuestion(q);
  std::vector<RR>* sections[3] = {&probe.answer, &probe.ns, &probe.extra};
  bool full = false, dropped = false;
  for (int s = 0; s < 3; s++) {
    size_t keep = 0;
    for (const auto& rr : *sections[s]) {
      if (!full) {
        // A record that can't be packed at all is treated like one that doesn't fit.
        auto r = p.AddRR(s + 1, rr, rr.ttl);
        if (r && *r) {
          keep++;
          continue;
        }
        // Stays set across sections: after the first miss no later record is kept, even a smaller
        // one. If the third of three answers misses, two answers remain and the authority and
        // additional records go.
        full = true;
      }
    }
    if (keep < sections[s]->size()) {
      // Losing additional records alone doesn't mark the message as truncated, as the answer
      // itself is still complete.
      if (s < 2) dropped = true;
      sections[s]->resize(keep);
    }
  }
  // Added from the copy, after the sections were cut to size, in the room set aside above.
  if (opt_copy) probe.extra.push_back(*opt_copy);
  probe.truncated = m.truncated || dropped;
  m = std::move(probe);
}

// A final dot counts only if it isn't escaped, which an even number of backslashes before it
// shows. "a\." has one, so the dot belongs to the label and the name isn't absolute.
bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  size_t slashes = 0;
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; i--) slashes++;
  return slashes % 2 == 0;
}

// Empty text becomes ".", the root.
std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  return std::string(name) + ".";
}

std::string TypeToString(uint16_t t) {
  switch (t) {
    case TypeA: return "A";
    case TypeAAAA: return "AAAA";
    case TypeCNAME: return "CNAME";
    case TypeHTTPS: return "HTTPS";
    case TypeTXT: return "TXT";
    default: break;
  }
  char buf[64];
  if (knot_rrtype_to_string(t, buf, sizeof buf) < 0) return "TYPE" + std::to_string(t);
  return buf;
}

std::string ClassToString(uint16_t c) {
  if (c == ClassINET) return "IN";
  char buf[64];
  if (knot_rrclass_to_string(c, buf, sizeof buf) < 0) return "CLASS" + std::to_string(c);
  return buf;
}

std::string RcodeToString(uint16_t rcode) {
  static const char* names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
  // The position in the table is the code itself, 0 to 10. Codes 11 to 15 are in neither list and
  // come out as plain numbers.
  if (rcode < std::size(names)) return names[rcode];
  switch (rcode) {
    case 16: return "BADSIG";
    case 17: return "BADKEY";
    case 18: return "BADTIME";
    case 19: return "BADMODE";
    case 20: return "BADNAME";
    case 21: return "BADALG";
    case 22: return "BADTRUNC";
    case 23: return "BADCOOKIE";
    default: return std::to_string(rcode);
  }
}

// Types that exist only in queries or as protocol helpers, such as ANY and OPT, don't count as
// known even though they have names.
bool IsKnownType(uint16_t t) {
  const auto* d = knot_get_rdata_descriptor(t);
  return d && d->type_name != nullptr && !knot_rrtype_is_metatype(t);
}

RR NewA(std::string_view name, uint32_t ttl, const IP& ip) {
  auto b = ip.As4();
  return RR{std::string(name), TypeA, ClassINET, ttl, std::vector<uint8_t>(b.begin(), b.end())};
}

RR NewAAAA(std::string_view name, uint32_t ttl, const IP& ip) {
  auto b = ip.As16();
  return RR{std::string(name), TypeAAAA, ClassINET, ttl, std::vector<uint8_t>(b.begin(), b.end())};
}

// A target that isn't a name turns into the root, as DnameWire does, and no error is reported.
RR NewCNAME(std::string_view name, uint32_t ttl, std::string_view target) {
  return RR{std::string(name), TypeCNAME, ClassINET, ttl, DnameWire(target)};
}

// Each text becomes one or more strings with a length byte in front, 255 bytes at most. A text of
// 300 bytes is stored as 255 and 45, or 302 bytes with the lengths. The loop runs at least once,
// so an empty text still yields a zero length byte.
RR NewTXT(std::string_view name, uint32_t ttl, const std::vector<std::string>& texts) {
  RR rr{std::string(name), TypeTXT, ClassINET, ttl, {}};
  for (const auto& t : texts) {
    size_t off = 0;
    do {
      size_t n = std::min<size_t>(255, t.size() - off);
      rr.rdata.push_back(static_cast<uint8_t>(n));
      rr.rdata.insert(rr.rdata.end(), t.begin() + static_cast<long>(off), t.begin() + static_cast<long>(off + n));
      off += n;
    } while (off < t.size());
  }
  return rr;
}

RR NewSOA(std::string_view name, uint32_t ttl, std::string_view mname, std::string_view rname, uint32_t serial,
          uint32_t minimum) {
  RR rr{std::string(name), TypeSOA, ClassINET, ttl, DnameWire(mname)};
  auto r = DnameWire(rname);
  rr.rdata.insert(rr.rdata.end(), r.begin(), r.end());
  Append32(rr.rdata, serial);
  // The fixed numbers are the refresh, retry and expire times in seconds; their order between
  // serial and minimum is set by the SOA format.
  Append32(rr.rdata, 3600);
  Append32(rr.rdata, 600);
  Append32(rr.rdata, 86400);
  Append32(rr.rdata, minimum);
  return rr;
}

// Other record types give an invalid address, which is why rememberAnswers can test IsValid on the
// result.
IP RRAddress(const RR& rr) {
  if (rr.type != TypeA && rr.type != TypeAAAA) return IP();
  return IP::FromBytes(rr.rdata);
}

std::optional<std::string> RRTarget(const RR& rr) {
  if (rr.type != TypeCNAME && rr.type != TypeNS && rr.type != TypePTR) return std::nullopt;
  const uint8_t* p = rr.rdata.data();
  // The null packet argument means that compression pointers are refused: the data was expanded on
  // unpacking, and there is no message here to follow them into.
  if (rr.rdata.empty() || knot_dname_wire_check(p, p + rr.rdata.size(), nullptr) <= 0) return std::nullopt;
  return DnameText(p);
}

// OPT reuses ordinary record fields: the class holds the UDP payload size, and the TTL holds the
// extended rcode, version and flags.
RR NewOPT(uint16_t udp_size) { return RR{".", TypeOPT, udp_size, 0, {}}; }

// Each option is a 16-bit code, a 16-bit length and the data. One that runs past the end stops the
// loop, and the options before it are still returned.
std::vector<EdnsOption> OptOptions(const RR& opt) {
  std::vector<EdnsOption> out;
  const auto& d = opt.rdata;
  size_t pos = 0;
  while (pos + 4 <= d.size()) {
    uint16_t code = Get16(&d[pos]);
    uint16_t len = Get16(&d[pos + 2]);
    pos += 4;
    if (pos + len > d.size()) break;
    out.push_back(EdnsOption{code, std::vector<uint8_t>(d.begin() + static_cast<long>(pos),
                                                        d.begin() + static_cast<long>(pos + len))});
    pos += len;
  }
  return out;
}

// Replaces the options already in the record; to add one, read them with OptOptions first and pass
// the whole list.
void SetOptOptions(RR& opt, const std::vector<EdnsOption>& opts) {
  opt.rdata.clear();
  for (const auto& o : opts) {
    Append16(opt.rdata, o.code);
    Append16(opt.rdata, static_cast<uint16_t>(o.data.size()));
    opt.rdata.insert(opt.rdata.end(), o.data.begin(), o.data.end());
  }
}

Result<ClientSubnet> DecodeClientSubnet(std::span<const uint8_t> data) {
  knot_edns_client_subnet_t ecs;
  if (int e = knot_edns_client_subnet_parse(&ecs, data.data(), static_cast<uint16_t>(data.size())); e != KNOT_EOK)
    return KnotError("client subnet", e);
  ClientSubnet cs;
  cs.family = ecs.family;
  cs.source_netmask = ecs.source_len;
  cs.source_scope = ecs.scope_len;
  // Family 1 is IPv4 and 2 is IPv6, with the address read at its full width.
  if (ecs.family == 1)
    cs.address = IP::From4(std::span<const uint8_t, 4>(ecs.address, 4));
  else if (ecs.family == 2)
    cs.address = IP::From16(std::span<const uint8_t, 16>(ecs.address, 16));
  return cs;
}

Result<std::vector<uint8_t>> EncodeClientSubnet(const ClientSubnet& cs) {
  knot_edns_client_subnet_t ecs;
  std::memset(&ecs, 0, sizeof ecs);
  ecs.family = cs.family;
  ecs.source_len = cs.source_netmask;
  ecs.scope_len = cs.source_scope;
  if (cs.family == 1) {
    auto b = cs.address.As4();
    std::memcpy(ecs.address, b.data(), 4);
  } else {
    auto b = cs.address.As16();
    std::memcpy(ecs.address, b.data(), 16);
  }
  // The size follows from the source prefix length, since only the bytes that the prefix covers
  // are sent. An IPv4 /24 takes 4 bytes of header and 3 of address, 7 in all.
  std::vector<uint8_t> out(knot_edns_client_subnet_size(&ecs));
  if (int e = knot_edns_client_subnet_write(out.data(), static_cast<uint16_t>(out.size()), &ecs); e != KNOT_EOK)
    return KnotError("client subnet", e);
  return out;
}

Result<SVCB> DecodeSVCB(std::span<const uint8_t> rdata) {
  // The shortest record is two bytes of priority and one byte for the root as target.
  if (rdata.size() < 3) return NewError("dns: svcb record too short");
  SVCB s;
  s.priority = Get16(rdata.data());
  const uint8_t* p = rdata.data() + 2;
  int len = knot_dname_wire_check(p, rdata.data() + rdata.size(), nullptr);
  if (len <= 0) return NewError("dns: bad svcb target");
  s.target = DnameText(p);
  size_t pos = 2 + static_cast<size_t>(len);
  while (pos < rdata.size()) {
    if (pos + 4 > rdata.size()) return NewError("dns: bad svcb parameter");
    uint16_t key = Get16(&rdata[pos]);
    uint16_t n = Get16(&rdata[pos + 2]);
    pos += 4;
    // A parameter that runs past the end fails the whole record, unlike OptOptions, which keeps
    // what came before.
    if (pos + n > rdata.size()) return NewError("dns: bad svcb parameter");
    s.params.push_back(SvcParam{key, std::vector<uint8_t>(rdata.begin() + static_cast<long>(pos),
                                                         rdata.begin() + static_cast<long>(pos + n))});
    pos += n;
  }
  return s;
}

// The reverse of DecodeSVCB. Parameters are written in the order they are held, without sorting or
// checking for duplicates.
std::vector<uint8_t> EncodeSVCB(const SVCB& s) {
  std::vector<uint8_t> out;
  Append16(out, s.priority);
  auto t = DnameWire(s.target);
  out.insert(out.end(), t.begin(), t.end());
  for (const auto& p : s.params) {
    Append16(out, p.key);
    Append16(out, static_cast<uint16_t>(p.value.size()));
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
  return out;
}

// Reads strings with a length byte in front: 2 "h2" 8 "http/1.1" gives two entries. A length that
// runs past the end stops the loop and keeps the earlier ones.
std::vector<std::string> SvcAlpn(std::span<const uint8_t> value) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t n = value[pos++];
    if (pos + n > value.size()) break;
    out.emplace_back(reinterpret_cast<const char*>(value.data() + pos), n);
    pos += n;
  }
  return out;
}

// Leftover bytes too few for an address are ignored: 10 bytes of IPv4 hints give two addresses.
std::vector<IP> SvcIPHints(std::span<const uint8_t> value, bool v6) {
  std::vector<IP> out;
  size_t w = v6 ? 16 : 4;
  for (size_t pos = 0; pos + w <= value.size(); pos += w) out.push_back(IP::FromBytes(value.subspan(pos, w)));
  return out;
}

}  // namespace engine::dns::msg
