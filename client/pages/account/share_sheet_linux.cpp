#include <stdexcept>

#include "client/pages/account/share_sheet.h"

namespace zup::accountpages {

// The desktop offers no share sheet that takes a text or a file from an application.
void LinuxShareSheet::shareText(const std::string&, const std::string&) {
  throw std::runtime_error("no system share sheet on this platform");
}

void LinuxShareSheet::shareFile(const std::string&, const std::string&) {
  throw std::runtime_error("no system share sheet on this platform");
}

}  // namespace zup::accountpages
