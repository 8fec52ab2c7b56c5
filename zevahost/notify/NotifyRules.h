#pragma once
// What zeva-notify makes of the payload lines: which become a desktop
// notification, with which title and body, and how bursts are held back.
// Plain classes, no bus.

#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

namespace zevanotify {

struct Notification {
    QString channelKey; // server and channel: the unit bursts are counted in
    QString title;
    QString body; // escaped for the notification markup
};

// Escapes &, < and > for the body markup of desktop notifications.
QString escapeMarkup(const QString& text);

// True when `word` occurs in `text`, letter case aside, not as part of a
// longer word of ASCII letters, digits or "_" (so "ann" is not found in
// "announce", and a Japanese word is found inside Japanese text).
bool containsWord(const QString& text, const QString& word);

class NotifyRules {
public:
    // The user's nick on a server (SettingNM), from the IRC client's
    // "registered" event; fallback: the nick of the settings file.
    void setNick(const QString& server, const QString& nick) { m_nicks[server] = nick; }
    void setFallbackNick(const QString& nick) { m_fallbackNick = nick; }
    void setWords(const QStringList& words) { m_words = words; }
    QString nickOn(const QString& server) const;

    // One payload line (KTW2, without "KTW2:"); true with the notification
    // when it is a private message or a highlight. A NICK line of the
    // user's own nick follows the change.
    bool take(const QString& line, Notification& out);

private:
    bool highlights(const QString& server, const QString& text) const;

    QHash<QString, QString> m_nicks;
    QString m_fallbackNick;
    QStringList m_words;
};

// At most one notification a second per channel: the first line of a
// second shows at once, the lines after it in that second are counted and
// shown as one "N more" once the second is over.
// And at most kGlobalLimit notifications within kGlobalWindowMs across all
// channels and senders, so many senders at once cannot flood the desktop:
// past that, lines are counted, and when the window is over one "N more
// messages" tells how many, as the first notification of the next window.
class Coalescer {
public:
    static constexpr qint64 kWindowMs = 1000;
    static constexpr int kGlobalLimit = 20;
    static constexpr qint64 kGlobalWindowMs = 10000;

    // True: show it now; false: it is counted.
    bool offer(const Notification& n, qint64 nowMs);
    // The "N more" notifications whose time has come.
    std::vector<Notification> due(qint64 nowMs);
    // When due() next has something; -1: nothing held back.
    qint64 nextDueMs() const;

private:
    struct Window {
        qint64 until = 0;
        int held = 0;
        QString title;
    };
    // Starts a new global window when the last one is over.
    void rollGlobal(qint64 nowMs);
    // Whether the global bound lets one more notification through now.
    bool takeGlobal(qint64 nowMs);

    QHash<QString, Window> m_windows;
    qint64 m_globalUntil = 0; // the end of the global window; 0: none began
    int m_globalShown = 0;
    qint64 m_globalHeld = 0;   // lines held by the global bound in this window
    qint64 m_summaryLines = 0; // of the last window, to tell in due()
    qint64 m_summaryAt = -1;
};

} // namespace zevanotify
