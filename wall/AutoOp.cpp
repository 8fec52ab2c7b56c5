/*
 * Turns an IRC JOIN event into a request that the client give the joining user channel operator
 * status, but only when the member test answers 1. The helpers compare nicks under rfc1459 case
 * folding, match addresses with a glob where only "*" is special, and cut a domain part.
 * MatchesMember combines them by rule. commandFor splits the JOIN's words, refuses names with
 * control characters, and only then asks the test.
 */
#include "AutoOp.h"

#include "Fields.h"
#include "Glob.h"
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

// Maps one UTF-16 unit to one unit, so "Taro[1]" and "taro{1}" fold alike.
char16_t foldRfc1459(char16_t c) {
    if (c >= u'A' && c <= u'Z')
        return char16_t(c - u'A' + u'a');
    switch (c) {
    case u'[': return u'{';
    case u']': return u'}';
    case u'\\': return u'|';
    case u'~': return u'^';
    default: return c;
    }
}

} // namespace

bool SameNick(QStringView a, QStringView b) {
    // Folding never changes length, so different lengths can never be equal.
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (foldRfc1459(a[i].unicode()) != foldRfc1459(b[i].unicode()))
            return false;
    return true;
}

bool AddressMatches(QStringView pattern, QStringView address) {
    return base::GlobMatch(pattern, address, base::Wildcards::Star);
}

QString DomainPart(const QString& text) {
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : text.mid(dot + 1);
}

bool MatchesMember(AutoOpRule rule, QStringView memberNick, QStringView memberAddress, QStringView memberChannel,
                   QStringView nick, QStringView address, QStringView channel) {
    if (!memberChannel.isEmpty() && memberChannel != channel)
        return false;
    if (rule == AutoOpRule::Exact)
        return SameNick(memberNick, nick) && AddressMatches(memberAddress, address);
    return memberNick.left(4) == nick.left(4) && DomainPart(memberAddress.toString()) == DomainPart(address.toString());
}

AutoOpCommand AutoOp::commandFor(const QString& kindName, const QString& ReValue) const {
    // An empty member test yields no command.
    if (kindName != QLatin1String(host::findIrcKind(host::kind::Join)->name) || !m_isMember)
        return {};
    // JOIN's words: nick user@host channel.
    const QString nick = base::GetField(ReValue, u" ", 0);
    const QString address = base::GetField(ReValue, u" ", 1);
    const QString channel = base::GetField(ReValue, u" ", 2);
    // Any answer from the test other than exactly 1 refuses the op.
    if (!safeInCommand(nick) || !safeInCommand(channel) || m_isMember(nick, address, channel) != 1)
        return {};
    return {channel, QStringLiteral("/MODE ") + channel + QStringLiteral(" +o ") + nick};
}

} // namespace wall
