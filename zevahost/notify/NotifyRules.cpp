/*
 * Turns tab-separated payload lines into desktop notifications and paces how many are shown.
 * NotifyRules::take splits a line, follows the user's nick through NICK lines, drops the user's
 * own lines, and keeps private lines plus channel lines that name the nick or a highlight word,
 * with the body escaped. Coalescer then decides for each kept notification whether it shows now or
 * is only counted. offer runs once per kept line, and due and nextDueMs run from a timer. All
 * three share the per-channel windows and the global counters, which rollGlobal resets whenever
 * the global window has ended.
 */
#include "NotifyRules.h"

namespace zevanotify {

namespace {

// Only ASCII letters, digits and "_" are word characters, so any non-ASCII neighbour, such as a
// Japanese letter, counts as a boundary.
bool isWordChar(QChar c) { return c.unicode() < 128 && (c.isLetterOrNumber() || c == u'_'); }

bool isChannel(const QString& name) {
    // An empty name, or one without one of these four prefixes, is treated as a private
    // conversation.
    return !name.isEmpty() && (name[0] == u'#' || name[0] == u'&' || name[0] == u'+' || name[0] == u'!');
}

} // namespace

// Only &, < and > are replaced, so "a<b" becomes "a&lt;b" and quotes pass through unchanged.
QString escapeMarkup(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == u'&')
            out += QStringLiteral("&amp;");
        else if (c == u'<')
            out += QStringLiteral("&lt;");
        else if (c == u'>')
            out += QStringLiteral("&gt;");
        else
            out += c;
    }
    return out;
}

bool containsWord(const QString& text, const QString& word) {
    // An empty word would match everywhere, so it never highlights; this also covers an unset
    // nick.
    if (word.isEmpty())
        return false;
    for (qsizetype at = text.indexOf(word, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(word, at + 1, Qt::CaseInsensitive)) {
        const qsizetype end = at + word.size();
        // A boundary is required only on the sides where the word itself begins or ends with a
        // word character. For "ann" in "announce", the hit at 0 passes the start test, but text[3]
        // is "o", so the end test fails and the search moves on.
        const bool startOk = at == 0 || !isWordChar(text[at - 1]) || !isWordChar(word.front());
        const bool endOk = end == text.size() || !isWordChar(text[end]) || !isWordChar(word.back());
        if (startOk && endOk)
            return true;
    }
    return false;
}

QString NotifyRules::nickOn(const QString& server) const { return m_nicks.value(server, m_fallbackNick); }

bool NotifyRules::highlights(const QString& server, const QString& text) const {
    // The nick is tried before the configured words, and the first match settles it.
    if (containsWord(text, nickOn(server)))
        return true;
    for (const QString& w : m_words)
        if (containsWord(text, w))
            return true;
    return false;
}

bool NotifyRules::take(const QString& line, Notification& out) {
    const QStringList f = line.split(u'\t');
    const QString tag = f.value(0);
    QString server, channel, nick, text;
    // MSG needs at least six fields: field 2 is the server, 3 the channel, 4 the nick, and the
    // rest is rejoined into the text.
    if (tag == u"MSG" && f.size() >= 6) {
        // MSG T SettingNM Channel Nick text (a TAB in the text splits it further)
        server = f[2];
        channel = f[3];
        nick = f[4];
        text = f.mid(5).join(u'\t');
    } else if (tag == u"ACTION" && f.size() >= 4) {
        // ACTION T SettingNM "nick user@host channel text..."
        server = f[2];
        // Word 0 is the nick, word 1 the user@host (skipped) and word 2 the channel. For example
        // "bob b@h #x waves" gives the text "* bob waves".
        const QString reValue = f.mid(3).join(u'\t');
        const QStringList words = reValue.split(u' ');
        if (words.size() < 3)
            return false;
        nick = words[0];
        channel = words[2];
        text = QStringLiteral("* ") + nick + u' ' + words.mid(3).join(u' ');
        // A clear nick marks the action as the user's own, so the empty-nick check below drops it.
        if (nick == nickOn(server))
            nick.clear();
    } else if (tag == u"NICK" && f.size() >= 5) {
        // The change is followed only when the old nick in field 3 is the current nick on server
        // field 2 and the new one is not empty; a NICK line never notifies.
        if (f[3] == nickOn(f[2]) && !f[4].isEmpty())
            m_nicks[f[2]] = f[4];
        return false;
    } else {
        return false;
    }
    // The user's own lines come with an empty nick.
    if (nick.isEmpty())
        return false;
    const bool privateLine = !isChannel(channel);
    // Private lines always notify; channel lines notify only on a highlight.
    if (!privateLine && !highlights(server, text))
        return false;
    out.channelKey = server + u'\n' + channel;
    // For example "bob in #x@srv" for a channel, or "bob@srv" privately.
    out.title = privateLine ? nick + u'@' + server : nick + QStringLiteral(" in ") + channel + u'@' + server;
    out.body = escapeMarkup(text);
    return true;
}

void Coalescer::rollGlobal(qint64 nowMs) {
    // A value of 0 means no window has begun, so the first call always opens one.
    if (m_globalUntil != 0 && nowMs < m_globalUntil)
        return;
    // The new window starts at nowMs, not at the old end, so after a quiet gap the full 10 s are
    // available.
    m_globalUntil = nowMs + kGlobalWindowMs;
    m_globalShown = 0;
    if (m_globalHeld > 0) {
        // The summary is the new window's first notification.
        m_summaryLines += m_globalHeld;
        m_summaryAt = nowMs;
        m_globalHeld = 0;
        m_globalShown = 1;
    }
}

bool Coalescer::takeGlobal(qint64 nowMs) {
    rollGlobal(nowMs);
    if (m_globalShown >= kGlobalLimit)
        return false;
    ++m_globalShown;
    return true;
}

bool Coalescer::offer(const Notification& n, qint64 nowMs) {
    auto it = m_windows.find(n.channelKey);
    // A window that is over but whose "N more" due() has not told yet takes
    // the line into that count: a new window would drop it.
    if (it != m_windows.end() && (nowMs < it->until || it->held > 0)) {
        ++it->held;
        // The latest title wins, so the "N more" names the channel's most recent sender.
        it->title = n.title;
        return false;
    }
    if (!takeGlobal(nowMs)) {
        // No window is made here, so the next line on this channel faces the global bound again
        // rather than being counted per channel.
        ++m_globalHeld;
        return false;
    }
    // insert replaces an expired window whose held count is 0.
    m_windows.insert(n.channelKey, Window{nowMs + kWindowMs, 0, n.title});
    return true;
}

std::vector<Notification> Coalescer::due(qint64 nowMs) {
    std::vector<Notification> out;
    // Rolling first lets this call report the count of a global window that has just ended.
    rollGlobal(nowMs);
    if (m_summaryLines > 0) {
        // The summary has an empty channelKey and a fixed title; 1 gives "1 more message", 5 gives
        // "5 more messages".
        out.push_back({QString(), QStringLiteral("Tolvane"),
                       QString::number(m_summaryLines) +
                           (m_summaryLines == 1 ? QStringLiteral(" more message") : QStringLiteral(" more messages"))});
        m_summaryLines = 0;
        m_summaryAt = -1;
    }
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (nowMs < it->until) {
            ++it;
            continue;
        }
        if (it->held == 0) {
            it = m_windows.erase(it);
            continue;
        }
        // An "N more" uses global budget too; without budget, its count moves into the next global
        // summary.
        if (takeGlobal(nowMs))
            out.push_back({it.key(), it->title, QString::number(it->held) + QStringLiteral(" more")});
        else
            m_globalHeld += it->held;
        // The "N more" is this second's notification.
        it->until = nowMs + kWindowMs;
        it->held = 0;
        ++it;
    }
    return out;
}

qint64 Coalescer::nextDueMs() const {
    qint64 next = m_summaryAt;
    // m_summaryAt is set to the roll time, so a pending summary is due at once.
    if (m_globalHeld > 0 && (next < 0 || m_globalUntil < next))
        next = m_globalUntil;
    for (const Window& w : m_windows)
        if (w.held > 0 && (next < 0 || w.until < next))
            next = w.until;
    return next;
}

} // namespace zevanotify
