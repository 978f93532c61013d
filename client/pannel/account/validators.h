// The client's one e-mail check, shared by the sign-in, registration and reset forms.
#pragma once

#include <QString>

namespace zup::pannel {

// The trimmed text matches ^[^@\s]+@[^@\s]+\.[A-Za-z][A-Za-z0-9-]+$ as a whole: one "@",
// no blanks, a dot after the "@", and a last label of a letter and at least one more
// letter, digit or hyphen.
bool isValidEmail(const QString& text);

}  // namespace zup::pannel
