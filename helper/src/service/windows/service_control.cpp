#include "helper/src/service/windows/service_control.h"

#include "core/engine/common/utf8/utf8.h"

namespace zup::helper {

engine::Error ServiceError(uint32_t code) {
  const char* text;
  switch (code) {
    case 6: text = "The handle is invalid."; break;
    case kErrorCallNotImplemented: text = "This function is not supported on this system."; break;
    case kErrorServiceDoesNotExist: text = "The specified service does not exist as an installed service."; break;
    case kErrorFailedServiceControllerConnect:
      text = "The service process could not connect to the service controller.";
      break;
    case kErrorServiceSpecificError: text = "The service has returned a service-specific error code."; break;
    default: text = "Unknown error."; break;
  }
  return engine::NewError(std::string(text) + " (os error " + std::to_string(code) + ")");
}

// Each byte that does not start a valid sequence becomes one U+FFFD, as the system's own
// conversion does; a lax decoder would turn overlong or surrogate forms into other names.
std::u16string Utf16FromUtf8(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = engine::common::utf8::DecodeRune(s, i, &cp);
    if (len == 0) {
      cp = engine::common::utf8::kRuneError;
      len = 1;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// A lone surrogate becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    engine::common::utf8::AppendRune(out, cp);
  }
  return out;
}

}  // namespace zup::helper
