#pragma once
// The domain trie of the routing packages serves the hosts table and the nameserver policies.

#include "core/engine/component/trie/domain.h"

namespace engine::component::resolver {
using trie::DomainTrie;
using trie::ErrInvalidDomain;
using trie::ValidAndSplitDomain;
}  // namespace engine::component::resolver
