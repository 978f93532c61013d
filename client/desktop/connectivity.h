// Network connectivity from the kernel's routing messages: link and address changes arrive
// on an rtnetlink socket, a burst of them is coalesced into one event, and each event
// carries the kinds of the interfaces that are up and hold an address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "client/common/clock.h"

class QSocketNotifier;

namespace zup::desktop {

enum class ConnectionType { wifi, ethernet, vpn, none };

std::string connectionTypeName(ConnectionType type);

// What the link dump says about one interface.
struct LinkFacts {
  std::string name;
  std::string kind;          // IFLA_INFO_KIND ("veth", "tun", "wireguard", ...), may be empty
  unsigned short arphrd = 0;  // ifi_type
  bool up = false;            // IFF_UP and IFF_RUNNING
  bool loopback = false;
  bool hasAddress = false;    // an IPv4 address or an IPv6 address beyond link-local
  bool wireless = false;      // /sys/class/net/<name>/wireless exists
};

// The type of one interface; none for one that does not count (down, loopback, no address).
ConnectionType classifyLink(const LinkFacts& link);
// The types of the usable interfaces, each once, in the order wifi, ethernet, vpn; [none]
// when there is none.
std::vector<ConnectionType> connectionTypes(const std::vector<LinkFacts>& links);

// The interfaces of this network namespace, read with a link and an address dump.
std::vector<LinkFacts> readLinks(const std::string& sysfsNet = "/sys/class/net");

inline constexpr common::Milliseconds kConnectivityCoalesce{250};

class ConnectivityMonitor : public QObject {
  Q_OBJECT

 public:
  explicit ConnectivityMonitor(common::Clock* clock = nullptr, QObject* parent = nullptr);
  ~ConnectivityMonitor() override;
  // Opens the socket; false when the kernel refuses it.
  bool start();
  const std::vector<ConnectionType>& current() const { return current_; }

 signals:
  // The types after a change; not raised when a burst left them as they were.
  void changed(const std::vector<zup::desktop::ConnectionType>& types);

 private:
  void drain();
  void evaluate();

  common::Clock* clock_;
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::unique_ptr<common::Timer> pending_;
  std::vector<ConnectionType> current_;
};

// The root's subscription: calls back with every event until it is destroyed.
class ConnectivityManager {
 public:
  ConnectivityManager(ConnectivityMonitor* monitor, std::function<void(const std::vector<ConnectionType>&)> callback);
  ~ConnectivityManager();

 private:
  QMetaObject::Connection connection_;
};

}  // namespace zup::desktop
