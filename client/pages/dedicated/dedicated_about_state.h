// Whether the dedicated tab's about card is unfolded: read from the preference
// "dedicated_about_expanded" at creation (unless the user toggled first), stored again at
// every toggle without waiting for the write.
#pragma once

#include <memory>

#include <QObject>
#include <qcoro/qcorotask.h>

namespace zup::prefs {
class Preferences;
}

namespace zup::dedicatedpages {

inline constexpr const char* kAboutExpandedKey = "dedicated_about_expanded";

class DedicatedAboutState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool expanded READ expanded NOTIFY expandedChanged)

 public:
  // Over the environment's preferences; none keeps it folded and stores nothing.
  explicit DedicatedAboutState(QObject* parent = nullptr);
  DedicatedAboutState(prefs::Preferences* preferences, QObject* parent);
  ~DedicatedAboutState() override;

  bool expanded() const { return expanded_; }
  Q_INVOKABLE void toggle();

 signals:
  void expandedChanged();

 private:
  QCoro::Task<void> restore();

  prefs::Preferences* preferences_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool expanded_ = false;
  bool touched_ = false;
};

}  // namespace zup::dedicatedpages
