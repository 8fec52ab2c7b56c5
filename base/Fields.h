#pragma once
// Splitting event texts into fields at a delimiter. Works on texts of any
// length. An empty delimiter never matches.

#include <QString>
#include <QStringView>

namespace base {

// Field n (0-based) of text split at delimiter: field 0 is the part before
// the first delimiter (or the whole text); field n the part between the n-th
// and the next delimiter (or the end); empty when fewer than n delimiters
// occur. Two delimiters in a row make an empty field. n below 0 counts as 0.
QString GetField(QStringView text, QStringView delimiter, int n);

// Everything behind the n-th delimiter, later delimiters included; the whole
// text for n = 0 (or below); empty when fewer than n delimiters occur.
QString GetFieldsFrom(QStringView text, QStringView delimiter, int n);

} // namespace base
