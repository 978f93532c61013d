/*
 * Turns the encoded bytes of site and IP lists into records, and reports input it cannot parse
 * with one error. Walk goes through the fields of a message with a Wire cursor and hands each to
 * the callback of the decoder for that message; a nested message is taken as a byte range and
 * walked in turn, from list to entry, domain or CIDR, and attribute. The inner decoders fill a
 * caller's record and return a bool, which the exported Decode functions turn into a result or
 * ErrInvalidWire.
 */
#include "core/engine/component/geodata/router/config.h"

namespace engine::component::geodata::router {

const Error ErrInvalidWire = NewError("proto: cannot parse invalid wire-format data");

namespace {

// A cursor over one message's bytes.
struct Wire {
  const uint8_t* p;
  const uint8_t* end;

  bool Varint(uint64_t* v) {
    uint64_t x = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p == end) return false;
      uint8_t b = *p++;
      // At shift 63 one bit of the 64 is left, so a tenth byte above 1 would overflow.
      if (shift == 63 && b > 1) return false;
      x |= uint64_t(b & 0x7f) << shift;
      if (b < 0x80) {
        *v = x;
        return true;
      }
    }
    return false;
  }
  bool Bytes(std::span<const uint8_t>* out) {
    uint64_t n;
    // Comparing n with the bytes that remain, before p moves, keeps p from passing end however
    // large the stored length is.
    if (!Varint(&n) || n > uint64_t(end - p)) return false;
    *out = {p, static_cast<size_t>(n)};
    p += n;
    return true;
  }
  // Skips a field of the wire type whose tag was read.
  bool Skip(uint64_t wt) {
    uint64_t v;
    std::span<const uint8_t> s;
    switch (wt) {
      case 0: return Varint(&v);
      case 1: if (end - p < 8) return false; p += 8; return true;
      case 2: return Bytes(&s);
      case 5: if (end - p < 4) return false; p += 4; return true;
      // The group types 3 and 4 and the unassigned 6 and 7 make the whole message invalid.
      default: return false;
    }
  }
};

// Makes a copy, so a record outlives the input; LoadOne depends on this when it frees the file's
// bytes.
std::string Text(std::span<const uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// Calls field(number, wire type, wire) for every field; it returns false for a field it
// does not take, which is then skipped.
template <class F>
bool Walk(std::span<const uint8_t> b, F field) {
  Wire w{b.data(), b.data() + b.size()};
  while (w.p != w.end) {
    uint64_t tag;
    if (!w.Varint(&tag)) return false;
    // A tag byte of 12 hex is 18: 18 >> 3 = 2 and 18 & 7 = 2, so field 2 holding a byte range.
    uint64_t num = tag >> 3, wt = tag & 7;
    if (num == 0) return false;
    // A callback that returns 0 must leave w untouched, because Skip expects to stand right behind
    // the tag.
    int r = field(num, wt, w);
    if (r < 0) return false;
    if (r == 0 && !w.Skip(wt)) return false;
  }
  return true;
}

// 1: taken, 0: not this field, -1: broken.
int TakeBytes(uint64_t wt, Wire& w, std::span<const uint8_t>* out) {
  // A known field number with another wire type counts as not taken, so it is skipped rather than
  // failing the decode.
  if (wt != 2) return 0;
  return w.Bytes(out) ? 1 : -1;
}
int TakeVarint(uint64_t wt, Wire& w, uint64_t* out) {
  if (wt != 0) return 0;
  return w.Varint(out) ? 1 : -1;
}

bool DecodeAttribute(std::span<const uint8_t> b, DomainAttribute* a) {
  return Walk(b, [&](uint64_t num, uint64_t wt, Wire& w) {
    std::span<const uint8_t> s;
    uint64_t v;
    int r = 0;
    if (num == 1) {
      if ((r = TakeBytes(wt, w, &s)) == 1) a->key = Text(s);
    } else if (num == 2) {
      // Fields 2 and 3 are alternatives; if both occur, the later one sets typed.
      if ((r = TakeVarint(wt, w, &v)) == 1) a->typed = DomainAttribute::Typed::Bool, a->bool_value = v != 0;
    } else if (num == 3) {
      if ((r = TakeVarint(wt, w, &v)) == 1) a->typed = DomainAttribute::Typed::Int, a->int_value = static_cast<int64_t>(v);
    }
    return r;
  });
}

bool DecodeDomain(std::span<const uint8_t> b, Domain* d) {
  return Walk(b, [&](uint64_t num, uint64_t wt, Wire& w) {
    std::span<const uint8_t> s;
    uint64_t v;
    int r = 0;
    if (num == 1) {
      if ((r = TakeVarint(wt, w, &v)) == 1) d->type = static_cast<DomainType>(static_cast<int32_t>(v));
    } else if (num == 2) {
      if ((r = TakeBytes(wt, w, &s)) == 1) d->value = Text(s);
    } else if (num == 3) {
      if ((r = TakeBytes(wt, w, &s)) == 1) {
        d->attribute.emplace_back();
        if (!DecodeAttribute(s, &d->attribute.back())) r = -1;
      }
    }
    return r;
  });
}

// Fields may come in any order: domains are appended as they appear, and a repeated code field
// replaces the earlier one.
bool DecodeSite(std::span<const uint8_t> b, GeoSite* g) {
  return Walk(b, [&](uint64_t num, uint64_t wt, Wire& w) {
    std::span<const uint8_t> s;
    int r = 0;
    if (num == 1) {
      if ((r = TakeBytes(wt, w, &s)) == 1) g->country_code = Text(s);
    } else if (num == 2) {
      if ((r = TakeBytes(wt, w, &s)) == 1) {
        g->domain.emplace_back();
        if (!DecodeDomain(s, &g->domain.back())) r = -1;
      }
    }
    return r;
  });
}

bool DecodeCIDR(std::span<const uint8_t> b, CIDR* c) {
  return Walk(b, [&](uint64_t num, uint64_t wt, Wire& w) {
    std::span<const uint8_t> s;
    uint64_t v;
    int r = 0;
    if (num == 1) {
      if ((r = TakeBytes(wt, w, &s)) == 1) c->ip = Text(s);
    } else if (num == 2) {
      if ((r = TakeVarint(wt, w, &v)) == 1) c->prefix = static_cast<uint32_t>(v);
    }
    return r;
  });
}

bool DecodeIP(std::span<const uint8_t> b, GeoIP* g) {
  return Walk(b, [&](uint64_t num, uint64_t wt, Wire& w) {
    std::span<const uint8_t> s;
    uint64_t v;
    int r = 0;
    if (num == 1) {
      if ((r = TakeBytes(wt, w, &s)) == 1) g->country_code = Text(s);
    } else if (num == 2) {
      if ((r = TakeBytes(wt, w, &s)) == 1) {
        g->cidr.emplace_back();
        if (!DecodeCIDR(s, &g->cidr.back())) r = -1;
      }
    } else if (num == 3) {
      if ((r = TakeVarint(wt, w, &v)) == 1) g->reverse_match = v != 0;
    }
    return r;
  });
}

template <class T, class D>
Result<std::vector<T>> DecodeList(std::span<const uint8_t> b, D decode) {
  std::vector<T> out;
  bool ok = Walk(b, [&](uint64_t num, uint64_t wt, Wire& w) {
    std::span<const uint8_t> s;
    int r = 0;
    if (num == 1 && (r = TakeBytes(wt, w, &s)) == 1) {
      out.emplace_back();
      if (!decode(s, &out.back())) r = -1;
    }
    return r;
  });
  // One broken entry discards the whole list; empty input is valid and gives an empty list.
  if (!ok) return ErrInvalidWire;
  return out;
}

}  // namespace

Result<GeoSiteList> DecodeGeoSiteList(std::span<const uint8_t> b) {
  auto l = DecodeList<GeoSite>(b, DecodeSite);
  if (!l) return l.error();
  return GeoSiteList{std::move(*l)};
}

Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> b) {
  // Here b is an entry alone, as memconservative::Decode returns it, without the list's tag and
  // length.
  GeoSite g;
  if (!DecodeSite(b, &g)) return ErrInvalidWire;
  return g;
}

Result<GeoIPList> DecodeGeoIPList(std::span<const uint8_t> b) {
  auto l = DecodeList<GeoIP>(b, DecodeIP);
  if (!l) return l.error();
  return GeoIPList{std::move(*l)};
}

Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> b) {
  GeoIP g;
  if (!DecodeIP(b, &g)) return ErrInvalidWire;
  return g;
}

// Folds ASCII letters and nothing else: 'C' is 67, plus 32 gives 99, 'c'. Other bytes must be
// equal, and the locale plays no part.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace engine::component::geodata::router
