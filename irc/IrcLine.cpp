/*
 * Builds outgoing IRC lines from parts and refuses, rather than cleans, any part that would break
 * the line format.
 */
#include "IrcLine.h"

namespace irc {

// Checks each UTF-16 unit, so a NUL, CR or LF anywhere fails the whole text.
bool isLineSafe(QStringView text) {
    for (QChar c : text)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.unicode() == 0)
            return false;
    return true;
}

bool isLineSafe(QByteArrayView bytes) {
    for (char c : bytes)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

bool isMiddleParam(QStringView param) {
    return !param.isEmpty() && !param.startsWith(QLatin1Char(':')) && !param.contains(QLatin1Char(' ')) &&
           isLineSafe(param);
}

// Example: command "PRIVMSG", middles {"#a"} and trailing "hi there" build "PRIVMSG #a :hi there".
// A middle of "a b" or ":x" returns nothing.
std::optional<QString> buildLine(QStringView command, const QStringList& middles, std::optional<QStringView> trailing) {
    if (!isMiddleParam(command))
        return std::nullopt;
    QString line = command.toString();
    for (const QString& m : middles) {
        if (!isMiddleParam(m))
            return std::nullopt;
        line += QLatin1Char(' ');
        line += m;
    }
    if (trailing) {
        if (!isLineSafe(*trailing))
            return std::nullopt;
        line += QStringLiteral(" :");
        line += *trailing;
    }
    return line;
}

} // namespace irc
