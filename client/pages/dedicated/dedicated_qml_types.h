// The dedicated screens' C++ types in Zup.Dedicated: the tab's view model, the about card's
// folded state, the flag picture and the shared texts of the cards and the period picker.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "client/l10n/l10n.h"
#include "client/pages/dedicated/dedicated_about_state.h"
#include "client/pages/dedicated/dedicated_flag_item.h"
#include "client/pages/dedicated/dedicated_tab_model.h"
#include "client/pages/dedicated/dedicated_view_texts.h"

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
  Q_INVOKABLE QString flagAsset(const QString& code) const { return dedicatedpages::flagAsset(code); }
  Q_INVOKABLE QString shortDate(double seconds, double nowSeconds) const {
    return dedicatedShortDate(static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(nowSeconds),
                              l10n::currentLocaleName());
  }
};

}  // namespace zup::dedicatedpages
