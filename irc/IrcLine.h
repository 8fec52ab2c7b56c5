#pragma once
// The one builder of the lines this client writes, and the one check of a
// middle parameter. A line is "COMMAND middle... :trailing": a middle
// parameter is never empty, holds no space and does not start with ':', and
// nothing in a line holds CR, LF or NUL, which would end or cut it on the
// server and could smuggle a second command.

#include <QString>
#include <QStringList>

#include <optional>

namespace irc {

// CR, LF and NUL end or cut a line on every server: text holding one of them
// is refused, never cleaned.
bool isLineSafe(QStringView text);
bool isLineSafe(QByteArrayView bytes);

bool isMiddleParam(QStringView param);

// The line, or nothing when a part breaks the rules above. The trailing
// parameter may be empty or hold spaces; it always gets its ':'.
std::optional<QString> buildLine(QStringView command, const QStringList& middles,
                                 std::optional<QStringView> trailing = std::nullopt);

// A line still in parts: what a typed command or the session means to send,
// built into text by buildLine only when it goes out.
struct OutLine {
    QString command;
    QStringList middles;
    std::optional<QString> trailing;

    std::optional<QString> build() const {
        return trailing ? buildLine(command, middles, QStringView(*trailing)) : buildLine(command, middles);
    }
    bool operator==(const OutLine&) const = default;
};

// A channel to join, with its key (empty: none).
struct JoinItem {
    QString channel;
    QString key;
    bool operator==(const JoinItem&) const = default;
};

} // namespace irc
