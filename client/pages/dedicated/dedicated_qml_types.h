// The dedicated screens' C++ types in Zup.Dedicated: the tab's view model, the about card's
// folded state, the flag picture and the shared texts of the cards and the period picker.
#pragma once

#include <QClipboard>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "client/l10n/l10n.h"
#include "client/pages/dedicated/dedicated_about_state.h"
#include "client/pages/dedicated/dedicated_buy_model.h"
#include "client/pages/dedicated/dedicated_flag_item.h"
#include "client/pages/dedicated/dedicated_machine_model.h"
#include "client/pages/dedicated/dedicated_markdown_item.h"
#include "client/pages/dedicated/dedicated_tab_model.h"
#include "client/pages/dedicated/dedicated_view_texts.h"
#include "client/pannel/dedicated/dedicated_wiring.h"

namespace zup::dedicatedpages {

struct DedicatedTabModelForeign {
  Q_GADGET
  QML_FOREIGN(zup::dedicatedpages::DedicatedTabModel)
  QML_NAMED_ELEMENT(DedicatedTabModel)
};

struct DedicatedAboutStateForeign {
  Q_GADGET
  QML_FOREIGN(zup::dedicatedpages::DedicatedAboutState)
  QML_NAMED_ELEMENT(DedicatedAboutState)
};

struct DedicatedFlagPictureForeign {
  Q_GADGET
  QML_FOREIGN(zup::dedicatedpages::DedicatedFlagPicture)
  QML_NAMED_ELEMENT(DedicatedFlagPicture)
};

struct DedicatedBuyModelForeign {
  Q_GADGET
  QML_FOREIGN(zup::dedicatedpages::DedicatedBuyModel)
  QML_NAMED_ELEMENT(DedicatedBuyModel)
};

struct DedicatedMachineModelForeign {
  Q_GADGET
  QML_FOREIGN(zup::dedicatedpages::DedicatedMachineModel)
  QML_NAMED_ELEMENT(DedicatedMachineModel)
};

struct DedicatedRenewModelForeign {
  Q_GADGET
  QML_FOREIGN(zup::dedicatedpages::DedicatedRenewModel)
  QML_NAMED_ELEMENT(DedicatedRenewModel)
};

struct DedicatedRefundModelForeign {
  Q_GADGET
  QML_FOREIGN(zup::dedicatedpages::DedicatedRefundModel)
  QML_NAMED_ELEMENT(DedicatedRefundModel)
};

struct DedicatedTermsLoadForeign {
  Q_GADGET
  QML_FOREIGN(zup::dedicatedpages::DedicatedTermsLoad)
  QML_NAMED_ELEMENT(DedicatedTermsLoad)
  QML_UNCREATABLE("made by the loaders")
};

struct DedicatedMarkdownViewForeign {
  Q_GADGET
  QML_FOREIGN(zup::dedicatedpages::DedicatedMarkdownView)
  QML_NAMED_ELEMENT(DedicatedMarkdownView)
};

// The machine page's requests from outside the screens (the payment follow-up): the tab,
// which sits on the window's page stack, pushes the page.
class DedicatedNavigator : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit DedicatedNavigator(QObject* parent = nullptr) : QObject(parent) {
    QPointer<DedicatedNavigator> self(this);
    pannel::dedicated::setDedicatedMachinePageOpener([self](std::int64_t id) {
      if (self) emit self->machinePageRequested(static_cast<double>(id));
    });
  }
  ~DedicatedNavigator() override { pannel::dedicated::setDedicatedMachinePageOpener(nullptr); }

 signals:
  void machinePageRequested(double machineId);
};

// Period names and prices for the picker and the cards.
class DedicatedTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // The API values of the six periods, in order.
  Q_INVOKABLE QStringList periods() const {
    QStringList out;
    for (auto p : pannel::dedicated::kDedicatedPeriods) {
      const std::string_view v = pannel::dedicated::apiValue(p);
      out << QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
    }
    return out;
  }
  Q_INVOKABLE QString periodLabel(const QString& api) const {
    const auto p = periodOfApi(api);
    return p ? dedicatedPeriodLabel(*p) : QString();
  }
  Q_INVOKABLE int months(const QString& api) const {
    const auto p = periodOfApi(api);
    return p ? pannel::dedicated::monthsOf(*p) : 0;
  }
  Q_INVOKABLE QString yuan(double cents) const { return dedicatedpages::yuan(static_cast<std::int64_t>(cents)); }
  // The price per month rounded half up, in cents.
  Q_INVOKABLE double monthly(double cents, const QString& api) const {
    return static_cast<double>(pannel::dedicated::monthlyEquivalent(static_cast<std::int64_t>(cents), months(api)));
  }
  // The text as plain text on the clipboard.
  Q_INVOKABLE void copyText(const QString& text) const { QGuiApplication::clipboard()->setText(text); }
  Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
  Q_INVOKABLE QString flagAsset(const QString& code) const { return dedicatedpages::flagAsset(code); }
  Q_INVOKABLE QString shortDate(double seconds, double nowSeconds) const {
    return dedicatedShortDate(static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(nowSeconds),
                              l10n::currentLocaleName());
  }
};

}  // namespace zup::dedicatedpages
