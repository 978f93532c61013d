#pragma once
// Share links to proxy mappings: a subscription text that is not a YAML proxy list (plain
// links, one per line, or all of them as one Base64 block) becomes one generic mapping per
// proxy, which the proxy parser then builds adapters from. The converter only writes keys
// and values; what a key means is the business of the adapter that decodes it.
//
// Also the two camouflage helpers of the plain WebSocket carrier: RandHost and SetUserAgent.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/value.h"

namespace engine::common::convert {

// One mapping per proxy, in the order of the lines; never empty on success.
Result<std::vector<structure::Map>> ConvertsV2Ray(std::string_view content);

// A host name of a plausible CDN shape: "abc---de-0123abcd" and a random CDN suffix.
std::string RandHost();

// Header names in canonical form, each with its values (the shape of component/http's Header).
using HeaderMap = std::map<std::string, std::vector<std::string>>;
// Sets "User-Agent" to a random browser agent unless a non-empty one is there already.
void SetUserAgent(HeaderMap& header);

// Chooses the Base64 form by the length (a multiple of 4: padded, else raw), the standard
// alphabet first, then the URL-safe one. Fails with "invalid base64-encoded string".
Result<std::string> TryDecodeBase64(std::string_view text);

}  // namespace engine::common::convert
