#pragma once
// The `hosts` mapping as the engine's hosts table: patterns of the domain trie mapped to
// addresses or to another name.
//
//   hosts:
//     router.test: 192.168.1.1
//     "+.dev.test": [10.0.0.1, 10.0.0.2]
//     alias.test: target.test          # an alias; cycles are refused
//     my.lan: lan                      # this machine's interface addresses

#include <memory>

#include "core/engine/common/structure/value.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/component/resolver/host.h"

namespace engine::config {

using HostsTrie = component::resolver::DomainTrie<component::resolver::HostValue>;

// `localhost` is 127.0.0.1 unless the mapping says otherwise. A bad pattern is skipped with
// a warning; a bad value ("%s is not a valid value") or an alias cycle ("%s, there is a cycle
// in domain name mapping") fails. `lister` gives the interfaces for "lan" (the system's when
// empty).
Result<std::shared_ptr<HostsTrie>> parseHosts(const common::structure::Map& hosts,
                                              const component::iface::Lister& lister = {});

}  // namespace engine::config
