/*
 * Gives QML the client helper's id, converted to a QString.
 */
#include "client/widgets/input/input_utils.h"

#include "client/common/utils.h"

namespace zup::input {

QString InputUtils::id() const { return QString::fromStdString(common::Utils().id()); }

}  // namespace zup::input
