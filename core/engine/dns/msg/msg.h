#pragma once
// DNS wire messages: a plain value model (copying a Msg is a deep copy), unpacked and packed
// with libknot's record codec. Names are held in presentation form with the trailing dot
// ("example.com."), exactly as the wire carried them (letter case kept).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace engine::dns::msg {

enum Type : uint16_t {
  TypeA = 1,
  TypeNS = 2,
  TypeCNAME = 5,
  TypeSOA = 6,
  TypePTR = 12,
  TypeMX = 15,
  TypeTXT = 16,
  TypeAAAA = 28,
  TypeSRV = 33,
  TypeOPT = 41,
  TypeSVCB = 64,
  TypeHTTPS = 65,
  TypeTSIG = 250,
  TypeANY = 255,
};
inline constexpr uint16_t ClassINET = 1;

enum Rcode : uint16_t {
  RcodeSuccess = 0,
  RcodeFormatError = 1,
  RcodeServerFailure = 2,
  RcodeNameError = 3,
  RcodeNotImplemented = 4,
  RcodeRefused = 5,
};
inline constexpr uint8_t OpcodeQuery = 0;

// ECS option code and the SVCB parameter keys this engine reads.
inline constexpr uint16_t EDNS0Subnet = 8;
inline constexpr uint16_t SVCBKeyAlpn = 1;
inline constexpr uint16_t SVCBKeyIPv4Hint = 4;
inline constexpr uint16_t SVCBKeyECH = 5;
inline constexpr uint16_t SVCBKeyIPv6Hint = 6;

struct Question {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = ClassINET;
  // "name\tCLASS\tTYPE", the key the caches and single-flight groups use.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

// One resource record; rdata is the uncompressed wire form of its data.
struct RR {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = ClassINET;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;
  friend bool operator==(const RR&, const RR&) = default;
};

struct Msg {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = OpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  uint16_t rcode = RcodeSuccess;  // the low 4 bits travel in the header, the rest in OPT
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  // A query with a random id, recursion desired and one question.
  static Msg Query(std::string_view fqdn, uint16_t qtype, uint16_t qclass = ClassINET);
  // Turns this into a reply to req: req's id, opcode and first question, the response flag,
  // and for standard queries its RD and CD flags.
  Msg& SetReply(const Msg& req);
  // The OPT record of the additional section, or null.
  const RR* IsEdns0() const;
  RR* IsEdns0();
  friend bool operator==(const Msg&, const Msg&) = default;
};

// The codec's errors.
extern const Error ErrId;         // "dns: id mismatch"
extern const Error ErrShortRead;  // "dns: short read"
extern const Error ErrBuf;        // "dns: buffer size too small"

Result<Msg> Unpack(std::span<const uint8_t> wire);
// Packs with name compression.
Result<std::vector<uint8_t>> Pack(const Msg& m);
// Packs into out; the written length. ErrBuf when out is too small.
Result<size_t> PackInto(const Msg& m, std::span<uint8_t> out);
// Drops the records that do not fit in size bytes (the OPT record is kept), and sets TC when
// answer or authority records were dropped.
void Truncate(Msg& m, size_t size);

// A fully qualified name: a dot appended unless the name ends with an unescaped one.
std::string Fqdn(std::string_view name);
bool IsFqdn(std::string_view name);
// "A", "AAAA", "HTTPS", "TYPE12345" ...
std::string TypeToString(uint16_t t);
std::string ClassToString(uint16_t c);
std::string RcodeToString(uint16_t rcode);
// True when the codec has a record structure for the type.
bool IsKnownType(uint16_t t);

// Record data.
RR NewA(std::string_view name, uint32_t ttl, const IP& ip);
RR NewAAAA(std::string_view name, uint32_t ttl, const IP& ip);
RR NewCNAME(std::string_view name, uint32_t ttl, std::string_view target);
RR NewTXT(std::string_view name, uint32_t ttl, const std::vector<std::string>& texts);
RR NewSOA(std::string_view name, uint32_t ttl, std::string_view mname, std::string_view rname, uint32_t serial,
          uint32_t minimum);
// The address of an A or AAAA record as its rdata holds it (4 or 16 bytes), or unset.
IP RRAddress(const RR& rr);
// The target name of a CNAME, NS or PTR record.
std::optional<std::string> RRTarget(const RR& rr);

// EDNS0.
struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};
RR NewOPT(uint16_t udp_size);
std::vector<EdnsOption> OptOptions(const RR& opt);
void SetOptOptions(RR& opt, const std::vector<EdnsOption>& opts);

// The client-subnet option (RFC 7871). The address is kept whole here; EncodeClientSubnet
// cuts it to the source prefix length in whole bytes, as the wire form requires.
struct ClientSubnet {
  uint16_t family = 1;  // 1 IPv4, 2 IPv6
  uint8_t source_netmask = 0;
  uint8_t source_scope = 0;
  IP address;
};
Result<ClientSubnet> DecodeClientSubnet(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> EncodeClientSubnet(const ClientSubnet& cs);

// SVCB and HTTPS records (RFC 9460).
struct SvcParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
};
struct SVCB {
  uint16_t priority = 0;
  std::string target;
  std::vector<SvcParam> params;
};
Result<SVCB> DecodeSVCB(std::span<const uint8_t> rdata);
std::vector<uint8_t> EncodeSVCB(const SVCB& s);
std::vector<std::string> SvcAlpn(std::span<const uint8_t> value);
std::vector<IP> SvcIPHints(std::span<const uint8_t> value, bool v6);

}  // namespace engine::dns::msg
