#pragma once
// Shorthands shared by the DNS package's tests.

#include "core/engine/common/netip/netip.h"

namespace engine::dns::test {

inline IP P(const char* s) { return IP::MustParse(s); }

}  // namespace engine::dns::test
