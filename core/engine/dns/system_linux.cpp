// The Linux side of the system nameserver list: resolv.conf, or the systemd-resolved list
// behind its 127.0.0.53 stub.

#include <fstream>
#include <sstream>

#include "core/engine/common/netip/netip.h"
#include "core/engine/dns/system.h"

namespace engine::dns {

// Fails only when the first file cannot be opened; a file without valid nameserver lines gives an
// empty list.
Result<std::vector<std::string>> ReadResolvConf(const std::string& path, const std::string& systemd_path) {
  auto read = [](const std::string& p) -> Result<std::vector<std::string>> {
    std::ifstream in(p);
    if (!in) return Errorf("open %s: no such file or directory", p);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      if (auto c = line.find_first_of("#;"); c != std::string::npos) line.resize(c);
      std::istringstream fields(line);
      std::string key, addr;
      if (!(fields >> key >> addr) || key != "nameserver") continue;
      auto ip = IP::Parse(addr);
      if (!ip) continue;
      std::string text = ip->Unmap().String();
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    return out;
  };
  auto list = read(path);
  if (!list) return list;
  bool stub = std::find(list->begin(), list->end(), "127.0.0.53") != list->end();
  // One stub entry is enough to swap the whole list for the systemd one. If that file cannot be
  // opened or names no server, the first list stands, stub included.
  if (stub && !systemd_path.empty()) {
    if (auto real = read(systemd_path); real && !real->empty()) return real;
  }
  return list;
}

Result<std::vector<std::string>> PlatformReadConfig() {
  return ReadResolvConf("/etc/resolv.conf", "/run/systemd/resolve/resolv.conf");
}

}  // namespace engine::dns
