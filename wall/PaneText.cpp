#include "PaneText.h"

namespace wall {

QString TrimPaneText(const QString& s) {
    if (s.size() <= kPaneLimit)
        return s;
    QString tail = s.right(kPaneLimit);
    const qsizetype crlf = tail.indexOf(QStringLiteral("\r\n"));
    if (crlf >= 0 && crlf + 2 < tail.size())
        return tail.mid(crlf + 2);
    // No line start left but the end: the last line alone is longer than
    // the pane.
    if (tail.front().isLowSurrogate())
        tail.remove(0, 1);
    return tail;
}

QString HistoryLine(const QString& line) {
    if (line.size() <= kHistoryLineLimit)
        return line;
    qsizetype keep = kHistoryLineLimit;
    if (line.at(keep - 1).isHighSurrogate())
        --keep;
    return line.left(keep).append(QStringView(kCutMark));
}

} // namespace wall
