// Test driver of the progress dialog: owns the flow's real state holder and moves it
// through the download's states from QML.
#pragma once

#include <memory>

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "client/updater/update_progress_model.h"

namespace zup::appupdate {

class UpdateProgressDriver : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* model READ model CONSTANT)
  Q_PROPERTY(int cancels READ cancels NOTIFY cancelsChanged)

 public:
  explicit UpdateProgressDriver(QObject* parent = nullptr);
  QObject* model() const { return model_.get(); }
  int cancels() const { return cancels_; }

  Q_INVOKABLE void downloading(double received, double total);
  Q_INVOKABLE void verifying();
  Q_INVOKABLE void ready();
  Q_INVOKABLE void failed();
  // The update prompt's body for a release with these texts from the panel.
  Q_INVOKABLE QString promptBody(const QString& version, const QString& notes, bool mandatory,
                                 const QString& errorColor) const;
  // The English text of an update message key.
  Q_INVOKABLE QString text(const QString& key) const;

 signals:
  void cancelsChanged();

 private:
  std::unique_ptr<UpdateProgressModel> model_;
  int cancels_ = 0;
};

}  // namespace zup::appupdate
