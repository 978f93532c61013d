// The identity file's reader on any bytes: it must give an identity or none, never fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/analytics/operations_identity.h"

namespace {

void ReadIdentityFileFuzzBody(const std::uint8_t* data, std::size_t size) {
  // A key file that never exists: sealed credentials cannot be opened, clear ones are read.
  static const zup::storage::DataProtection protection("/nonexistent/zup-fuzz/protection.key");
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto identity = zup::analytics::readIdentityFile(bytes, protection);
  if (identity) (void)identity->toJson().dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReadIdentityFileFuzzBody(data, size);
  return 0;
}
