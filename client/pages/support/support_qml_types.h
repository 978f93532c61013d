// The chat page's C++ types in Zup.Support: the page's view model and the unread flag of
// the badges.
#pragma once

#include <QObject>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "client/pages/support/support_chat_model.h"
#include "client/pages/support/support_page_env.h"

namespace zup::supportpages {

struct SupportChatModelForeign {
  Q_GADGET
  QML_FOREIGN(zup::supportpages::SupportChatModel)
  QML_NAMED_ELEMENT(SupportChatModel)
};

// Whether support answered since the user last looked: the environment's unread notifier.
class SupportUnread : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool unread READ unread NOTIFY unreadChanged)

 public:
  explicit SupportUnread(QObject* parent = nullptr) : QObject(parent) {
    if (auto* n = supportPageEnvironment().unread) {
      connect(n, &pannel::support::SupportUnreadNotifier::unreadChanged, this, &SupportUnread::unreadChanged);
    }
  }
  bool unread() const {
    auto* n = supportPageEnvironment().unread;
    return n != nullptr && n->unread();
  }

 signals:
  void unreadChanged();
};

}  // namespace zup::supportpages
