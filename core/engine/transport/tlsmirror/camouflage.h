#pragma once
// Installs Dial as the TLS layer's mirror entry; the table's other entries stay.

#include "core/engine/transport/tlsmirror/tlsmirror.h"

namespace engine::transport::tlsmirror {

void InstallCamouflageEntry();

}  // namespace engine::transport::tlsmirror
