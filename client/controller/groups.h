// The proxy groups of the proxies screen, built from the core's proxies listing.
#pragma once

#include "client/common/values.h"
#include "client/models/common.h"
#include "client/models/selection.h"

namespace zup::controller {

// "GLOBAL" and then the members of GLOBAL's "all" whose own description is a group, in
// that order; each group's member names replaced by the members' descriptions (names
// without one dropped). An empty listing gives no groups.
models::GroupList buildGroups(const common::Json& proxies);

}  // namespace zup::controller
