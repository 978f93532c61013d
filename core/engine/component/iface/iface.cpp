/*
 * Turns a raw interface listing into an immutable Cache and answers lookups by name and by address
 * from it. Each Table lookup goes through Impl::Get, where the Single either hands back its kept
 * result or runs Build, which calls the lister and converts every address with ToPrefix. Lookups
 * share the Interface objects through const pointers, so a caller's pointer stays good after the
 * Cache is replaced. The free functions at the end forward to one process-wide Table.
 */
#include "core/engine/component/iface/iface.h"

#include <algorithm>
#include <bit>

#include "core/engine/common/singledo/singledo.h"

namespace engine::component::iface {

const Error ErrIfaceNotFound = NewError("interface not found");
const Error ErrAddrNotFound = NewError("addr not found");

namespace {

constexpr auto kReuse = std::chrono::seconds(20);

// The count of leading one bits, or 0 when the mask is not ones followed by zeros.
int MaskBits(const std::vector<uint8_t>& mask) {
  int bits = 0;
  bool zero_seen = false;
  for (uint8_t b : mask) {
    for (int i = 7; i >= 0; i--) {
      bool one = (b >> i) & 1;
      if (one && zero_seen) return 0;
      if (one)
        bits++;
      else
        zero_seen = true;
    }
  }
  return bits;
}

std::optional<Prefix> ToPrefix(const RawAddress& a) {
  if (!a.ip.IsValid()) return std::nullopt;
  Prefix p;
  if (a.mask) {
    IP ip = a.ip;
    if (a.mask->size() == 4) ip = ip.Unmap();
    if (static_cast<int>(a.mask->size() * 8) != ip.BitLen()) return std::nullopt;
    p = Prefix(ip, MaskBits(*a.mask));
  } else {
    IP ip = a.ip.Unmap();
    p = Prefix(ip, ip.BitLen());
  }
  if (!p.IsValid()) return std::nullopt;
  return p;
}

Result<Prefix> Pick(const Interface& i, std::optional<IP> dest, bool v4) {
  std::optional<Prefix> fallback;
  for (const auto& p : i.Addresses) {
    if (p.Addr().Is4() != v4) continue;
    if (!fallback && !p.Addr().IsLinkLocalUnicast()) {
      fallback = p;
      if (!dest) break;
    }
    if (dest && p.Contains(*dest)) return p;
  }
  if (fallback) return *fallback;
  return ErrAddrNotFound;
}

}  // namespace

Result<Prefix> Interface::PickIPv4Addr(std::optional<IP> destination) const { return Pick(*this, destination, true); }
Result<Prefix> Interface::PickIPv6Addr(std::optional<IP> destination) const { return Pick(*this, destination, false); }

struct Cache {
  std::map<std::string, InterfacePtr> by_name;
  std::map<IP, InterfacePtr> by_addr;
  std::vector<std::pair<Prefix, InterfacePtr>> table;  // longest prefix first
};
using CachePtr = std::shared_ptr<const Cache>;

struct Table::Impl {
  Impl(Lister l, std::function<SteadyTime()> clock) : lister(std::move(l)), single(kReuse, std::move(clock)) {}
  Lister lister;
  common::singledo::Single<CachePtr> single;

  Result<CachePtr> Get() {
    auto r = single.DoBlocking([this]() -> Result<CachePtr> { return Build(); });
    if (r.Err) return r.Err;
    return r.Val;
  }

  Result<CachePtr> Build() {
    auto list = lister();
    if (!list) return list.error();
    auto c = std::make_shared<Cache>();
    for (auto& raw : *list) {
      // An interface whose addresses could not be read is left out altogether, even by name; one
      // with an empty list is kept.
      if (!raw.Addresses) continue;
      auto i = std::make_shared<Interface>();
      i->Index = raw.Index;
      i->MTU = raw.MTU;
      i->Name = raw.Name;
      i->HardwareAddr = raw.HardwareAddr;
      i->Flags = raw.Flags;
      for (const auto& a : *raw.Addresses)
        if (auto p = ToPrefix(a)) i->Addresses.push_back(*p);
      c->by_name[i->Name] = i;
      if (i->Flags & FlagUp) {
        for (const auto& p : i->Addresses) {
          // If two interfaces hold the same address, the later one wins here.
          c->by_addr[p.Addr()] = i;
          c->table.emplace_back(p, i);
        }
      }
    }
    std::stable_sort(c->table.begin(), c->table.end(),
                     [](const auto& a, const auto& b) { return a.first.Bits() > b.first.Bits(); });
    return CachePtr(c);
  }
};

Table::Table(Lister lister, std::function<SteadyTime()> clock)
    : impl_(std::make_unique<Impl>(std::move(lister), std::move(clock))) {}
Table::~Table() = default;

Result<InterfacePtr> Table::ResolveInterface(const std::string& name) {
  auto c = impl_->Get();
  if (!c) return c.error();
  auto it = (*c)->by_name.find(name);
  if (it == (*c)->by_name.end()) return ErrIfaceNotFound;
  return it->second;
}

Result<InterfacePtr> Table::ResolveInterfaceByAddr(const IP& addr) {
  auto c = impl_->Get();
  if (!c) return c.error();
  auto it = (*c)->by_addr.find(addr);
  if (it != (*c)->by_addr.end()) return it->second;
  // Not an interface's own address, so look for the network that contains it.
  for (const auto& [p, i] : (*c)->table)
    if (p.Contains(addr)) return i;
  return ErrIfaceNotFound;
}

Result<bool> Table::IsLocalIp(const IP& addr) {
  auto c = impl_->Get();
  if (!c) return c.error();
  return (*c)->by_addr.contains(addr);
}

Result<std::map<std::string, InterfacePtr>> Table::Interfaces() {
  auto c = impl_->Get();
  if (!c) return c.error();
  return (*c)->by_name;
}

void Table::FlushCache() { impl_->single.Reset(); }

namespace {
Table& Global() {
  static Table* t = new Table();  // lives for the whole process
  return *t;
}
}  // namespace

Result<InterfacePtr> ResolveInterface(const std::string& name) { return Global().ResolveInterface(name); }
Result<InterfacePtr> ResolveInterfaceByAddr(const IP& addr) { return Global().ResolveInterfaceByAddr(addr); }
Result<bool> IsLocalIp(const IP& addr) { return Global().IsLocalIp(addr); }
Result<std::map<std::string, InterfacePtr>> Interfaces() { return Global().Interfaces(); }
void FlushCache() { Global().FlushCache(); }

}  // namespace engine::component::iface
