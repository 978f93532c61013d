/*
 * Maps the TUN settings between configuration keys, record fields and JSON through two static
 * field tables. The table of the section names its keys; the table of the full settings lifts
 * those entries onto the derived record and adds the IPv4 addresses. Equal and JSON both walk the
 * derived table, so an entry there is what brings a field into comparison and output. Sort is a
 * separate list kept by hand. Equal compares lists in their order, so both records have to be
 * sorted first when order should not matter.
 */
#include "core/engine/listener/config/tun.h"

#include <algorithm>

namespace engine::listener::config {

using common::structure::F;
using common::structure::Table;
using common::structure::TextField;

// value is assigned after the parse has succeeded, so a failed call leaves the earlier prefix in
// place.
Result<void> PrefixText::UnmarshalText(std::string_view text) {
  auto p = Prefix::Parse(text);
  if (!p) return Errorf("netip.ParsePrefix(%q): invalid prefix", std::string(text));
  value = *p;
  return Ok();
}

Result<void> AddrText::UnmarshalText(std::string_view text) {
  auto ip = IP::Parse(text);
  if (!ip) return Errorf("ParseAddr(%q): invalid IP address", std::string(text));
  value = *ip;
  return Ok();
}

namespace {
Result<constant::TUNStack> ParseTunStackText(const std::string& s) { return constant::ParseTUNStack(s); }
std::string FormatTunStackText(constant::TUNStack s) { return std::string(constant::ToString(s)); }
}  // namespace

// The pointer selects the overload and is not read, so null is a valid argument and the Tun table
// passes it. The static table is built once, on the first call, and later calls return the same
// object.
const Table<TunOptions>& StructureFields(const TunOptions*) {
  using T = TunOptions;
  // The seven entries without omitjson are the ones the JSON form writes even when they are empty.
  // The Tun table inherits the order of the entries.
  static const Table<TunOptions> t{
      "config.RawTun",
      "yaml",
      {
          F("enable,omitempty", &T::Enable),
          F("device,omitempty", &T::Device),
          TextField("stack,omitempty", &T::Stack, "C.TUNStack", ParseTunStackText, FormatTunStackText),
          F("dns-hijack,omitempty", &T::DNSHijack),
          F("auto-route,omitempty", &T::AutoRoute),
          F("auto-detect-interface,omitempty", &T::AutoDetectInterface),
          F("mtu,omitempty,omitjson", &T::MTU),
          F("gso,omitempty,omitjson", &T::GSO),
          F("gso-max-size,omitempty,omitjson", &T::GSOMaxSize),
          F("inet6-address,omitempty,omitjson", &T::Inet6Address),
          F("iproute2-table-index,omitempty,omitjson", &T::IPRoute2TableIndex),
          F("iproute2-rule-index,omitempty,omitjson", &T::IPRoute2RuleIndex),
          F("auto-redirect,omitempty,omitjson", &T::AutoRedirect),
          F("auto-redirect-input-mark,omitempty,omitjson", &T::AutoRedirectInputMark),
          F("auto-redirect-output-mark,omitempty,omitjson", &T::AutoRedirectOutputMark),
          F("auto-redirect-iproute2-fallback-rule-index,omitempty,omitjson", &T::AutoRedirectIPRoute2FallbackRuleIndex),
          F("loopback-address,omitempty,omitjson", &T::LoopbackAddress),
          F("strict-route,omitempty,omitjson", &T::StrictRoute),
          F("route-address,omitempty,omitjson", &T::RouteAddress),
          F("route-address-set,omitempty,omitjson", &T::RouteAddressSet),
          F("route-exclude-address,omitempty,omitjson", &T::RouteExcludeAddress),
          F("route-exclude-address-set,omitempty,omitjson", &T::RouteExcludeAddressSet),
          F("include-interface,omitempty,omitjson", &T::IncludeInterface),
          F("exclude-interface,omitempty,omitjson", &T::ExcludeInterface),
          F("include-uid,omitempty,omitjson", &T::IncludeUID),
          F("include-uid-range,omitempty,omitjson", &T::IncludeUIDRange),
          F("exclude-uid,omitempty,omitjson", &T::ExcludeUID),
          F("exclude-uid-range,omitempty,omitjson", &T::ExcludeUIDRange),
          F("exclude-src-port,omitempty,omitjson", &T::ExcludeSrcPort),
          F("exclude-src-port-range,omitempty,omitjson", &T::ExcludeSrcPortRange),
          F("exclude-dst-port,omitempty,omitjson", &T::ExcludeDstPort),
          F("exclude-dst-port-range,omitempty,omitjson", &T::ExcludeDstPortRange),
          F("include-android-user,omitempty,omitjson", &T::IncludeAndroidUser),
          F("include-package,omitempty,omitjson", &T::IncludePackage),
          F("exclude-package,omitempty,omitjson", &T::ExcludePackage),
          F("include-mac-address,omitempty,omitjson", &T::IncludeMACAddress),
          F("exclude-mac-address,omitempty,omitjson", &T::ExcludeMACAddress),
          F("endpoint-independent-nat,omitempty,omitjson", &T::EndpointIndependentNat),
          F("udp-timeout,omitempty,omitjson", &T::UDPTimeout),
          F("icmp-timeout,omitempty,omitjson", &T::ICMPTimeout),
          F("disable-icmp-forwarding,omitempty,omitjson", &T::DisableICMPForwarding),
          F("congestion-controller,omitempty,omitjson", &T::CongestionController),
          F("file-descriptor,omitempty", &T::FileDescriptor),
          F("inet4-route-address,omitempty,omitjson", &T::Inet4RouteAddress),
          F("inet6-route-address,omitempty,omitjson", &T::Inet6RouteAddress),
          F("inet4-route-exclude-address,omitempty,omitjson", &T::Inet4RouteExcludeAddress),
          F("inet6-route-exclude-address,omitempty,omitjson", &T::Inet6RouteExcludeAddress),
          F("recvmsgx,omitempty,omitjson", &T::RecvMsgX),
          F("sendmsgx,omitempty,omitjson", &T::SendMsgX),
          F("processors-per-channel,omitempty,omitjson", &T::ProcessorsPerChannel),
      }};
  return t;
}

// Built once by a lambda called on the spot; building it also builds the section's table if no one
// has asked for that yet.
const Table<Tun>& StructureFields(const Tun*) {
  static const Table<Tun> t = [] {
    Table<Tun> out{"LC.Tun", "yaml", {}};
    const auto& options = StructureFields(static_cast<const TunOptions*>(nullptr)).fields;
    // Lift rewraps the section's entries so that they work on a Tun; the accessor is the plain
    // conversion to the base record.
    auto lifted = common::structure::internal::Lift<Tun, TunOptions>(options, [](Tun& r) -> TunOptions& { return r; });
    // The IPv4 addresses stand between the offload size and the IPv6 addresses, in the
    // record's field order.
    for (auto& f : lifted) {
      // Read before the move below, which may leave the name empty. This key is the anchor for
      // inet4-address: if it is renamed in the section's table, the entry is no longer added, and
      // the IPv4 addresses drop out of Equal and JSON without an error.
      bool before_v4 = f.name == "gso-max-size";
      out.fields.push_back(std::move(f));
      if (before_v4) out.fields.push_back(F("inet4-address,omitempty,omitjson", &Tun::Inet4Address));
    }
    return out;
  }();
  return t;
}

namespace {

bool PrefixLess(const PrefixText& a, const PrefixText& b) {
  const Prefix& x = a.value;
  const Prefix& y = b.value;
  bool x4 = x.Addr().Is4(), y4 = y.Addr().Is4();
  // When the families differ, the answer is true exactly if a is the IPv4 one.
  if (x4 != y4) return x4;
  if (x.Bits() != y.Bits()) return x.Bits() < y.Bits();
  return x.Addr() < y.Addr();
}

// Uses the element's own less-than. Ranges are texts here and sort by bytes, so "100-200" comes
// before "20-30"; that is enough for comparing two lists but is not numeric order.
template <class T>
void SortList(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
}
// Chosen over the template for prefix lists because a non-template overload wins on an equal
// match. The template could not serve them, since PrefixText defines equality but no less-than.
void SortList(std::vector<PrefixText>& v) { std::stable_sort(v.begin(), v.end(), PrefixLess); }
// An absent list stays absent; a present one goes on to whichever overload above fits its
// elements.
template <class T>
void SortList(std::optional<std::vector<T>>& v) {
  if (v) SortList(*v);
}

}  // namespace

// Works in place and keeps duplicates, so a list naming an entry twice still differs from one
// naming it once. A new list field whose order has no meaning needs its own line here, as the
// field table is not consulted.
void Tun::Sort() {
  SortList(DNSHijack);
  SortList(RouteAddressSet);
  SortList(RouteExcludeAddressSet);
  SortList(IncludeInterface);
  SortList(ExcludeInterface);
  SortList(IncludeUIDRange);
  SortList(ExcludeUIDRange);
  SortList(IncludePackage);
  SortList(ExcludePackage);
  SortList(IncludeMACAddress);
  SortList(ExcludeMACAddress);
  SortList(Inet4Address);
  SortList(Inet6Address);
  SortList(RouteAddress);
  SortList(RouteExcludeAddress);
  SortList(Inet4RouteAddress);
  SortList(Inet6RouteAddress);
  SortList(Inet4RouteExcludeAddress);
  SortList(Inet6RouteExcludeAddress);
  SortList(IncludeUID);
  SortList(ExcludeUID);
  SortList(IncludeAndroidUser);
}

// Field by field through the record's table, so a field added to the table takes part
// without being listed again here. Each value is compared in its JSON form, which is exact for
// every field type of the record (prefixes and addresses by their canonical text); two empty
// values are equal whether the list is absent or empty.
bool Tun::Equal(const Tun& other) const {
  for (const auto& f : StructureFields(this).fields) {
    // An entry without a writer has no text to compare, so it does not affect the result.
    if (!f.write) continue;
    // Settles two empty values before any text is written, whatever the writer would give for an
    // absent and an empty list. When just one side is empty the texts decide: an MTU of 0 against
    // 1500 makes the records unequal.
    if (f.is_zero && f.is_zero(*this) && f.is_zero(other)) continue;
    // Fresh writers for this field, so the texts hold its two values and nothing from earlier
    // fields.
    common::structure::JSONWriter a, b;
    f.write(a, *this);
    f.write(b, other);
    if (a.Text() != b.Text()) return false;
  }
  return true;
}

// Lists are written in their present order, so texts of two records are comparable once Sort has
// run on both.
std::string Tun::JSON() const {
  common::structure::JSONWriter w;
  common::structure::WriteRecordJSON(w, *this, StructureFields(this));
  return w.Take();
}

}  // namespace engine::listener::config
