#pragma once
// JSON forms of the shared records (nlohmann::ordered_json keeps the key order).

#include <nlohmann/json.hpp>

#include "core/engine/constant/metadata.h"

namespace engine::constant {

void to_json(nlohmann::ordered_json& j, const Metadata& m);
void to_json(nlohmann::ordered_json& j, const DelayHistory& h);
void to_json(nlohmann::ordered_json& j, const ProxyState& s);

}  // namespace engine::constant
