// The listening ports of the engine's settings, checked before the proxy starts: the engine
// reports a port it cannot bind only in its log and runs on without it, so a start over a
// port another program holds would look running while nothing listens.
#pragma once

#include <optional>
#include <string>

#include "client/models/engine_settings.h"

namespace zup::controller {

struct TakenPort {
  std::string name;   // the setting's name: "mixedPort", "port", ...
  std::int64_t port;  // its value
  std::string reason; // the system's text, e.g. "Address already in use"
};

// The first configured port (non-zero) that cannot be bound on the address the engine uses
// (loopback, or every address when the LAN is allowed), none when all are free.
std::optional<TakenPort> firstTakenPort(const models::OrvexConfig& settings);

// The notice text for a taken port.
std::string takenPortMessage(const TakenPort& taken);

}  // namespace zup::controller
