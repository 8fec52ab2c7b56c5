#include "PaneText.h"

namespace wall {

QString TrimPaneText(const QString& s) {
    if (s.size() <= kPaneLimit)
        return s;
    const QString tail = s.right(kPaneLimit);
    const qsizetype crlf = tail.indexOf(QStringLiteral("\r\n"));
    if (crlf < 0)
        return QString();
    return tail.mid(crlf + 2);
}

} // namespace wall
