// The root's C++ objects as QML types of `Zup.Root`, so the shell and its tests can make
// them: the notice queue, the frame switch, the theme manager and the UI support helpers.
#pragma once

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "client/manager/managers.h"
#include "client/manager/render.h"
#include "client/manager/status_manager.h"
#include "client/manager/ui_support.h"

namespace zup::manager::qml {

struct StatusManagerForeign {
  Q_GADGET
  QML_FOREIGN(zup::manager::StatusManager)
  QML_NAMED_ELEMENT(StatusManager)
};
struct RenderForeign {
  Q_GADGET
  QML_FOREIGN(zup::manager::Render)
  QML_NAMED_ELEMENT(Render)
};
struct ThemeManagerForeign {
  Q_GADGET
  QML_FOREIGN(zup::manager::ThemeManager)
  QML_NAMED_ELEMENT(ThemeManager)
  QML_UNCREATABLE("ThemeManager is the application's")
};
struct UiSupportForeign {
  Q_GADGET
  QML_FOREIGN(zup::manager::UiSupport)
  QML_NAMED_ELEMENT(UiSupport)
};

}  // namespace zup::manager::qml
