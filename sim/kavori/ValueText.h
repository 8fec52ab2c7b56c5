#pragma once
// Automation values as one line of text: for the call log and for values
// written in a scenario file.

#include <QString>
#include <QVariant>

#include <optional>

namespace kavorisim {

// "TYPE:VALUE" with the D-Bus type letter: s:"text" (quoted, with \\ \" \n
// \r \t and \xHH escapes), n:-3, i:42, b:true, d:1.5, v:<inner>, and
// "SIG:?" for a value of any other shape.
QString renderValue(const QVariant& v);

// A scenario value: "s:", "n:", "i:", "b:" or "d:" followed by the value,
// unquoted; text without one of these prefixes is taken as text. nullopt
// when a prefixed number or boolean does not parse or is out of range.
std::optional<QVariant> parseValue(const QString& text);

} // namespace kavorisim
