#pragma once
// Conversions of the texts in the settings file, with the rules of the
// classic BASIC conversions the file was made for: numbers are decimal, with
// an optional sign, fraction and exponent ("1.5e3").

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <optional>

namespace app {

// The text without leading and trailing space characters (only U+0020;
// tabs stay).
QString TrimSpaces(QStringView text);

// The value of the number the text begins with, after leading blanks and
// tabs; 0 when it begins with none. Trailing characters are ignored:
// "6000abc" gives 6000.
double LeadingNumber(QStringView text);

// The number when the whole text is one (blanks and tabs around it
// allowed), else nothing: "12abc" and "" fail, " 12 " gives 12.
std::optional<double> ToNumber(QStringView text);

// ToNumber as a single-precision number; fails outside its range.
std::optional<float> ToSingle(QStringView text);

// "0" is false, any other number true, "True" and "False" in any letter
// case (blanks around allowed) true and false; anything else fails.
std::optional<bool> ToBoolean(QStringView text);

// ToNumber rounded to the nearest integer (halves to even); fails outside
// the 32-bit range.
std::optional<qint32> ToInt32(QStringView text);

} // namespace app
