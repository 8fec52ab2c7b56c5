// zeva-notify: desktop notifications for private messages and highlights,
// a script of zeva-host. See --help.

#include "NotifyRules.h"
#include "Operations.h"

#include "Trust.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDateTime>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// Printed for --help.
const char* kUsage = R"(Usage: zeva-notify [--settings FILE]

A script of zeva-host: reads KTW2 payload lines on its standard input and
shows a desktop notification (org.freedesktop.Notifications on the session
bus) for each private message and each channel line that holds one of your
highlight words: your nick, and the words of the settings file. The title is
"nick in #channel@server" ("nick@server" for a private message), the text is
the body. At most one notification a second per channel; the lines after it
in that second come as one "N more". At most 20 notifications in 10 seconds
from all senders and channels together; the lines past that come as one
"N more messages" when the 10 seconds are over. Your own lines never notify.

Your nick on each server comes from the IRC client on the session bus: asked
for when zeva-notify starts and whenever the client starts, then from its
"registered" event, and it follows your NICK changes; until then it is the
nick of the settings file.

Settings: $XDG_CONFIG_HOME/tolvane/zeva-notify.ini (~/.config/...), lines
  nick = mynick
  words = tolvane, release, 締め切り
(# begins a comment). The file must be yours and writable by you alone.
)";

// Empty when neither XDG_CONFIG_HOME nor HOME names a folder.
std::string settingsPath() {
    const trust::UserFolders folders = trust::UserFolders::current();
    // An empty configHome gives an empty path, which readSettings then ignores.
    return folders.configHome.empty() ? std::string() : folders.configHome + "/tolvane/zeva-notify.ini";
}

void readSettings(const std::string& path, zevanotify::NotifyRules& rules) {
    // With no path, or a missing file, the rules keep their defaults without a message.
    if (path.empty())
        return;
    const trust::Fd file = trust::openFile(path);
    if (file.state() == trust::Fd::State::Missing)
        return;
    std::string text;
    // Files over 1 MiB are refused just like unreadable ones; only a refusal from trust gets its
    // own explanation.
    if (!file.isOpen() || !trust::readAll(file.fd(), &text) || text.size() > (1u << 20)) {
        std::fprintf(stderr, "zeva-notify: not reading %s: %s\n", path.c_str(),
                     file.state() == trust::Fd::State::Refused ? file.refusal().explain().c_str() : "cannot read it");
        return;
    }
    // Each line is trimmed, and lines starting with "#" or without "=" are skipped. A later nick
    // or words line replaces an earlier one.
    for (const QString& raw : QString::fromStdString(text).split(u'\n')) {
        const QString line = raw.trimmed();
        const qsizetype eq = line.indexOf(u'=');
        if (line.startsWith(u'#') || eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == u"nick") {
            rules.setFallbackNick(value);
        } else if (key == u"words") {
            QStringList words;
            // Words are split on commas, trimmed, and empties are dropped: "a, ,b" gives a and b.
            for (const QString& w : value.split(u','))
                if (!w.trimmed().isEmpty())
                    words << w.trimmed();
            rules.setWords(words);
        }
    }
}

// Glue for the rules. It reads stdin lines, passes them through NotifyRules and Coalescer, shows
// the results on the session bus, uses a timer for the held "N more" notifications, and learns
// nicks from the IRC client over the bus.
class Notifier : public QObject {
    Q_OBJECT
public:
    // Watches file descriptor 0 for readability; readInput does the reading.
    explicit Notifier(zevanotify::NotifyRules& rules) : m_rules(rules), m_stdin(0, QSocketNotifier::Read) {
        connect(&m_stdin, &QSocketNotifier::activated, this, [this] { readInput(); });
        // Single-shot: schedule() re-arms it after every change to the coalescer.
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { showDue(); });
        // Without the type registered, a signal carrying a variant never
        // reaches the slot, and says nothing.
        qRegisterMetaType<QDBusVariant>();
        QDBusConnection bus = QDBusConnection::sessionBus();
        // An empty service name accepts the signal from any sender on that path and interface.
        bus.connect(QString(), QStringLiteral("/KAVORI/Application"), QStringLiteral("KAVORI.Application"),
                    QStringLiteral("KavoriEvent"), this, SLOT(kavoriEvent(QString, QString, QDBusVariant)));
        // A client that registered before this script started (at login,
        // or when zeva-host starts again) sends no "registered" for it: its
        // nicks are asked for now, and whenever the client comes anew.
        m_clientWatch.setConnection(bus);
        m_clientWatch.addWatchedService(QLatin1String(kClient));
        // Nicks are asked for again each time the client's service appears on the bus.
        connect(&m_clientWatch, &QDBusServiceWatcher::serviceRegistered, this, [this] { askNicks(); });
        askNicks();
    }

public Q_SLOTS:
    // The IRC client's state: "registered" carries the nick.
    void kavoriEvent(const QString& server, const QString& tp, const QDBusVariant& data) {
        if (tp == u"registered" && !data.variant().toString().isEmpty()) {
            m_rules.setNick(server, data.variant().toString());
            // Marking the server keeps a slower askNicks answer from overwriting this newer nick.
            m_registered.insert(server);
        }
    }

private:
    static constexpr const char* kClient = "KAVORI.Application";

    // Invoke(dispId, args) on the IRC client, answered to done with the
    // result and the arguments as the client left them; nothing on an error
    // or a reply of another shape.
    template <typename Done>
    void invoke(int dispId, const QVariantList& args, Done done) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(QLatin1String(kClient), QStringLiteral("/KAVORI/Application"),
                                           QStringLiteral("KAVORI.Application"), QStringLiteral("Invoke"));
        // The arguments travel as one variant array, which the client writes back in the reply.
        call << dispId << QVariant::fromValue(args);
        // The watcher is parented to this and deletes itself once the reply arrives.
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
        const qsizetype count = args.size();
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [done, count](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            // The expected reply is a variant result plus an array of variants; anything else is
            // ignored silently.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("vav"))
                return;
            const QVariantList written = qdbus_cast<QVariantList>(reply.arguments().at(1));
            // A written-back list of a different length than was sent is ignored, so the callbacks
            // can index out safely.
            if (written.size() == count)
                done(reply.arguments().at(0).value<QDBusVariant>().variant(), written);
        });
    }

    // Each server's nick in use: ServerList, then FindServer and
    // GetVariable("$initnick") for each name. A "registered" event that came
    // meanwhile is newer, and stays.
    void askNicks() {
        // The server names come space-separated in the first written argument, and only the first
        // kMaxServers are asked about.
        invoke(host::op::ServerList, {QString(), 0}, [this](const QVariant&, const QVariantList& out) {
            const QStringList names = out.at(0).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            for (const QString& name : names.mid(0, kMaxServers)) {
                invoke(host::op::FindServer, {name}, [this, name](const QVariant& number, const QVariantList&) {
                    // A server number below 1 means the name was not found.
                    if (number.toInt() < 1)
                        return;
                    invoke(host::op::GetVariable, {number.toInt(), QLatin1String(host::words::InitNick), QString()},
                           [this, name](const QVariant& found, const QVariantList& out) {
                               // The nick is written back into the third argument. It is used only
                               // when found is nonzero, it fits kMaxNick, and no "registered"
                               // event has already set it.
                               const QString nick = out.at(2).toString();
                               if (found.toInt() != 0 && !nick.isEmpty() && nick.size() <= kMaxNick &&
                                   !m_registered.contains(name))
                                   m_rules.setNick(name, nick);
                           });
                });
            }
        });
    }

    // What a client may answer is bounded: so many servers, a nick no
    // longer than a server would take.
    static constexpr qsizetype kMaxServers = 512;
    static constexpr qsizetype kMaxNick = 64;

    static constexpr qsizetype kMaxLine = 1 << 20;

    void readInput() {
        char buf[65536];
        // Reads at most 64 KiB per wake-up; end of input or an error quits the application.
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            m_stdin.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        m_pending.append(buf, n);
        // Each complete line is decoded as UTF-8 and handled, and a partial tail stays buffered
        // for the next read.
        for (qsizetype eol; (eol = m_pending.indexOf('\n')) >= 0;) {
            takeLine(QString::fromUtf8(m_pending.constData(), eol));
            m_pending.remove(0, eol + 1);
        }
        if (m_pending.size() > kMaxLine)
            m_pending.clear(); // a line no payload reaches: dropped
    }

    void takeLine(const QString& line) {
        zevanotify::Notification n;
        if (!m_rules.take(line, n))
            return;
        // A counted line still needs schedule(), because its "N more" becomes due later.
        if (m_coalescer.offer(n, now()))
            show(n);
        schedule();
    }

    void showDue() {
        for (const zevanotify::Notification& n : m_coalescer.due(now()))
            show(n);
        schedule();
    }

    void schedule() {
        const qint64 next = m_coalescer.nextDueMs();
        if (next >= 0)
            m_timer.start(int(qMax<qint64>(0, next - now())));
    }

    static qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }

    void show(const zevanotify::Notification& n) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
        // Arguments follow the freedesktop Notify call: app name, replaces_id 0 for a new
        // notification, icon, summary, body, no actions, hints and expire timeout -1 for the
        // server's default.
        call << QStringLiteral("Tolvane") << uint(0) << QStringLiteral("tolvane") << n.title << n.body << QStringList()
             << hints << int(-1);
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
        // The title is copied because the lambda runs after n has gone.
        const QString title = n.title;
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [title](QDBusPendingCallWatcher* w) {
            const QDBusPendingReply<uint> reply = *w;
            if (reply.isError())
                std::fprintf(stderr, "cannot show a notification: %s\n", qPrintable(reply.error().message()));
            else
                std::fprintf(stderr, "notification %u: %s\n", reply.value(), qPrintable(title));
            w->deleteLater();
        });
    }

    zevanotify::NotifyRules& m_rules;
    zevanotify::Coalescer m_coalescer;
    QSocketNotifier m_stdin;
    QTimer m_timer;
    QByteArray m_pending;
    QDBusServiceWatcher m_clientWatch;
    QSet<QString> m_registered;
};

} // namespace

int main(int argc, char** argv) {
    std::string settings = settingsPath();
    // --help prints the usage and --settings FILE overrides the path, with the last one winning.
    // Anything else, including a --settings with no file after it, exits with 1.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--settings") == 0 && i + 1 < argc) {
            settings = argv[++i];
            continue;
        }
        std::fprintf(stderr, "zeva-notify: unknown option %s\nTry 'zeva-notify --help'.\n", argv[i]);
        return 1;
    }
    QCoreApplication app(argc, argv);
    // Line buffering writes each log line to stderr whole.
    setvbuf(stderr, nullptr, _IOLBF, 0);
    zevanotify::NotifyRules rules;
    readSettings(settings, rules);
    // Without a bus the script still runs; its bus calls then fail and show is left to log the
    // errors.
    if (!QDBusConnection::sessionBus().isConnected())
        std::fprintf(stderr, "zeva-notify: no session bus: %s\n",
                     qPrintable(QDBusConnection::sessionBus().lastError().message()));
    Notifier notifier(rules);
    return app.exec();
}

#include "main.moc"
