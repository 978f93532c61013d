#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "helper/src/service/windows/service.h"

int main() {
  // A service may start with closed standard streams; keep 0 to 2 taken so that no
  // socket or pipe of the helper lands there and reaches a started core.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
  zup::helper::ServiceSettings settings;
  settings.hub.allowed_digest = ZUP_HELPER_CORE_SHA256;
  settings.hub.port = zup::helper::kHelperPort;
  settings.hub.owner = zup::helper::InstallingUser(std::getenv("PKEXEC_UID"));
  zup::helper::ConfigureService(std::move(settings));
  return zup::helper::start_dispatcher();
}
