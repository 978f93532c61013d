// The progress dialog's state holder: the current flow state of the download, the cancel
// action and the release's label, with the texts the dialog shows. QML binds to it; the
// download feeds it.
#pragma once

#include <functional>
#include <string>

#include <QObject>
#include <QString>

#include "client/updater/update_flow_state.h"

namespace zup::appupdate {

class UpdateProgressModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString cancelText READ cancelText CONSTANT)
  Q_PROPERTY(QString kind READ kind NOTIFY stateChanged)
  // 0..1 while downloading with a known total; -1 runs the bar indeterminately.
  Q_PROPERTY(double progress READ progress NOTIFY stateChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
  // Ready or failed: the dialog closes itself.
  Q_PROPERTY(bool finished READ finished NOTIFY stateChanged)

 public:
  using TextLookup = std::function<std::string(const std::string&)>;
  UpdateProgressModel(std::string label, std::function<void()> cancel, TextLookup texts, QObject* parent = nullptr);

  void setState(const UpdateFlowState& state);
  const UpdateFlowState& state() const { return state_; }

  QString label() const { return label_; }
  QString title() const;
  QString cancelText() const;
  QString kind() const;
  double progress() const;
  QString statusText() const;
  bool finished() const;

  Q_INVOKABLE void cancel();

 signals:
  void stateChanged();

 private:
  QString text(const char* key) const;
  QString label_;
  std::function<void()> cancel_;
  TextLookup texts_;
  UpdateFlowState state_;
};

// "<version> (<build>)".
std::string releaseLabel(const std::string& version, std::int64_t build);
// A byte count as the dialog shows it ("1.5MB").
std::string formatBytes(std::int64_t bytes);

}  // namespace zup::appupdate
