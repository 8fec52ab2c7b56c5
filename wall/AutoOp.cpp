#include "AutoOp.h"

#include "Fields.h"
#include "Operations.h"

namespace wall {
namespace {

// A line break or any other control character in a name could end the
// client's command line early and start another one.
bool safeInCommand(const QString& name) {
    for (QChar c : name)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

} // namespace

AutoOpCommand AutoOp::commandFor(const QString& kindName, const QString& ReValue) const {
    if (kindName != QLatin1String(host::findIrcKind(host::kind::Join)->name) || !m_isMember)
        return {};
    // JOIN's words: nick user@host channel.
    const QString nick = base::GetField(ReValue, u" ", 0);
    const QString address = base::GetField(ReValue, u" ", 1);
    const QString channel = base::GetField(ReValue, u" ", 2);
    if (!safeInCommand(nick) || !safeInCommand(channel) || m_isMember(nick, address, channel) != 1)
        return {};
    return {channel, QStringLiteral("/MODE ") + channel + QStringLiteral(" +o ") + nick};
}

} // namespace wall
