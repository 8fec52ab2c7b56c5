/*
 * Turns the tokens of 005 lines into a ServerSupport and answers from them how names compare,
 * which strings are channels, which modes take parameters and what symbol a prefix mode shows.
 * apply() changes only the keys it recognises, so everything else keeps its default or an earlier
 * value. fold() and same() both go through foldChar(), so they agree. carriedOver() copies what a
 * reconnect needs before the next 005.
 */
#include "ServerSupport.h"

namespace irc {

bool isJoinableChannel(QStringView name, QStringView chanTypes, int maxBytes) {
    if (name.isEmpty() || !chanTypes.contains(name.front()) || name == u"0")
        return false;
    for (QChar c : name)
        if (c == QLatin1Char(',') || c == QLatin1Char(' ') || c.category() == QChar::Other_Control)
            return false;
    // maxBytes of 0 or less means no bound. The length is counted in UTF-8 bytes, so "#é" counts
    // as 3.
    return maxBytes <= 0 || name.toUtf8().size() <= maxBytes;
}

bool ServerSupport::isJoinable(QStringView name) const { return isJoinableChannel(name, m_chanTypes, m_channelLen); }

void ServerSupport::apply(const QStringList& tokens) {
    for (const QString& token : tokens) {
        const qsizetype eq = token.indexOf(QLatin1Char('='));
        // The key is compared in upper case, but the value is kept as sent. A bare token gives an
        // empty value: a bare "CHANTYPES" empties m_chanTypes, and isChannel then refuses every
        // name.
        const QString key = (eq < 0 ? token : token.left(eq)).toUpper();
        const QString value = eq < 0 ? QString() : token.mid(eq + 1);
        if (key == QLatin1String("CASEMAPPING")) {
            const QString v = value.toLower();
            if (v == QLatin1String("ascii"))
                m_caseMapping = CaseMapping::Ascii;
            else if (v == QLatin1String("strict-rfc1459"))
                m_caseMapping = CaseMapping::StrictRfc1459;
            else if (v == QLatin1String("rfc8265"))
                m_caseMapping = CaseMapping::Rfc8265;
            else
                m_caseMapping = CaseMapping::Rfc1459; // rfc1459 and anything unknown
        } else if (key == QLatin1String("UTF8MAPPING")) {
            m_utf8Mapping = value.compare(QLatin1String("rfc8265"), Qt::CaseInsensitive) == 0;
        } else if (key == QLatin1String("PREFIX")) {
            // "(ov)@+"; an empty value means no prefixes at all.
            const qsizetype close = value.indexOf(QLatin1Char(')'));
            if (value.isEmpty()) {
                m_prefixModes.clear();
                m_prefixSymbols.clear();
            } else if (value.startsWith(QLatin1Char('(')) && close > 0 && value.size() - close - 1 == close - 1) {
                m_prefixModes = value.mid(1, close - 1);
                m_prefixSymbols = value.mid(close + 1);
            }
        } else if (key == QLatin1String("CHANTYPES")) {
            m_chanTypes = value;
        } else if (key == QLatin1String("CHANMODES")) {
            m_chanModes = value.split(QLatin1Char(','));
            // The list is padded to four, so "CHANMODES=b,k" becomes ["b","k","",""].
            while (m_chanModes.size() < 4)
                m_chanModes << QString();
        } else if (key == QLatin1String("TARGMAX")) {
            // "JOIN:3,PRIVMSG:4,NAMES:"; an empty count is no limit.
            m_targets.clear();
            for (const QString& item : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                bool ok = false;
                // The count is everything after the first colon. "NAMES:" fails toInt and is left
                // out, so targetsOf gives 0. Clearing first makes a later TARGMAX replace the
                // earlier one.
                const int n = item.section(QLatin1Char(':'), 1).toInt(&ok);
                if (ok && n >= 1)
                    m_targets.insert(item.section(QLatin1Char(':'), 0, 0).toUpper(), n);
            }
        } else if (key == QLatin1String("CHANNELLEN")) {
            // No value: no limit.
            bool ok = false;
            const int n = value.toInt(&ok);
            // A value that is missing, not a number or below 1 stores 0, the no-limit value.
            m_channelLen = ok && n >= 1 ? n : 0;
        } else if (key == QLatin1String("NICKLEN") || key == QLatin1String("MAXNICKLEN")) {
            bool ok = false;
            const int n = value.toInt(&ok);
            // A value outside 1..512 keeps the previous nick length.
            if (ok && n >= 1 && n <= 512)
                m_nickLen = n;
        }
    }
}

ServerSupport ServerSupport::carriedOver() const {
    ServerSupport next;
    next.m_caseMapping = m_caseMapping;
    next.m_utf8Mapping = m_utf8Mapping;
    next.m_nickLen = m_nickLen;
    next.m_targets = m_targets;
    // The channels are rejoined at the welcome, before the server says
    // again which names it takes.
    next.m_chanTypes = m_chanTypes;
    next.m_channelLen = m_channelLen;
    return next;
}

QChar ServerSupport::foldChar(QChar c) const {
    const char16_t u = c.unicode();
    // Under rfc1459, "Nick[1]^" folds to "nick{1}~". Strict-rfc1459 leaves '^' alone, and ascii
    // folds only letters.
    if (u >= 'A' && u <= 'Z')
        return QChar(u + 32);
    if ((m_caseMapping == CaseMapping::Rfc1459 || m_caseMapping == CaseMapping::StrictRfc1459) &&
        (u == '[' || u == ']' || u == '\\'))
        return QChar(u + 32); // { } |
    if (m_caseMapping == CaseMapping::Rfc1459 && u == '^')
        return QLatin1Char('~');
    return c;
}

QString ServerSupport::fold(const QString& name) const {
    // A UTF-8 server (PRECIS) compares names by Unicode case and form:
    // "#Ünïcode" and "#ünïcode" are one channel there; its CASEMAPPING
    // still says how [ ] \ ^ compare.
    QString out = unicodeFold() ? name.normalized(QString::NormalizationForm_C).toCaseFolded() : name;
    for (QChar& c : out)
        c = foldChar(c);
    return out;
}

// Compared character by character: every line from a nick asks whether it
// is ours, and two folded copies per line cost more than the comparison.
bool ServerSupport::same(const QString& a, const QString& b) const {
    if (unicodeFold())
        return fold(a) == fold(b);
    // Sizes must match, since foldChar maps each character to exactly one character.
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (foldChar(a[i]) != foldChar(b[i]))
            return false;
    return true;
}

bool ServerSupport::isChannel(const QString& name) const { return !name.isEmpty() && m_chanTypes.contains(name.at(0)); }

bool ServerSupport::modeTakesParam(QChar mode, bool adding) const {
    if (m_prefixModes.contains(mode) || m_chanModes.value(0).contains(mode) || m_chanModes.value(1).contains(mode))
        return true;
    // Lists A and B, plus prefix modes, take a parameter both ways; list C takes one only when
    // set. So "+l 10" takes one and "-l" does not.
    return adding && m_chanModes.value(2).contains(mode);
}

QChar ServerSupport::symbolOf(QChar mode) const {
    const qsizetype i = m_prefixModes.indexOf(mode);
    // A symbol sits at the same index as its mode, which is also what rankOf counts.
    return i >= 0 && i < m_prefixSymbols.size() ? m_prefixSymbols.at(i) : QChar();
}

} // namespace irc
