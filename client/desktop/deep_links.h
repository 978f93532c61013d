// Deep links that install a profile: <scheme>://install-config?url=<profile URL>. The
// stream holds the links this process was started with and those later instances
// forwarded; a listener installed later still receives the ones that came before it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "client/state/seams.h"

namespace zup::desktop {

class LinkStream : public QObject {
  Q_OBJECT

 public:
  using Listener = std::function<void(const QString&)>;

  void push(const QString& link);
  // Replaces the listener and hands it the links that are waiting; an empty one stops.
  void listen(Listener listener);

 private:
  Listener listener_;
  std::vector<QString> waiting_;
};

// The link as the log and the install dialog show it: without its query, fragment and user
// information, which may carry a subscription token.
std::string linkForLog(const QString& link);
// The decoded "url" parameter of an install-config link; none for any other link.
std::optional<std::string> installConfigUrl(const QString& link);
// Profiles come only from http and https URLs.
bool isProfileUrl(const std::string& url);

class LinkManager {
 public:
  explicit LinkManager(LinkStream* stream) : stream_(stream) {}
  ~LinkManager() { destroy(); }

  void initAppLinksListen(std::function<void(std::string url)> handler);
  void destroy();

 private:
  LinkStream* stream_;
  bool listening_ = false;
};

struct InitLinkOptions {
  std::function<QCoro::Task<std::optional<bool>>(state::MessageRequest)> showMessage;
  std::function<std::string(const std::string&)> text;  // localised text of a key
  // The colour of the address in the question ("#rrggbb"); the address is then shown as
  // rich text, underlined in it. None: plain text (a desktop message box).
  std::function<std::string()> linkColor;
  // addProfileFormURL with its defaults: navigation on, every other profile replaced.
  std::function<QCoro::Task<void>(std::string url)> addProfile;
};

// The install-config handler: asks the user, then adds the profile.
QCoro::Task<void> handleInstallConfig(InitLinkOptions options, std::string url);
void initLink(LinkManager& links, InitLinkOptions options);

}  // namespace zup::desktop
