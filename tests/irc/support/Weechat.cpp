#include "Weechat.h"

#include "LineSocket.h"
#include "Ngircd.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <functional>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace irctest {

namespace {

// Asks WHOIS nick until done(present, channels) holds; nick's channels
// without their status prefixes.
bool whoisUntil(quint16 ircPort, const QString& nick, int timeoutMs,
                const std::function<bool(bool, const QSet<QString>&)>& done) {
    const QDeadlineTimer deadline(timeoutMs);
    const QString probeNick = QString("probe%1").arg(QRandomGenerator::global()->bounded(100000, 999999));
    auto probe = rawClient(ircPort, probeNick);
    if (!probe)
        return false;
    const QRegularExpression listed("^:\\S+ 319 \\S+ \\S+ :(.*)$");
    const QRegularExpression user("^:\\S+ 311 ");
    bool ok = false;
    while (!ok && !deadline.hasExpired()) {
        const qsizetype from = probe->count();
        probe->send("WHOIS " + nick.toUtf8());
        // 318 ends every answer, for a nick that is there or not.
        if (probe->waitFor("^:\\S+ 318 ", int(qMax<qint64>(1, deadline.remainingTime())), from).isNull())
            break;
        const QStringList lines = probe->lines();
        bool present = false;
        QSet<QString> channels;
        for (qsizetype i = from; i < lines.size(); ++i) {
            present = present || user.match(lines[i]).hasMatch();
            const auto m = listed.match(lines[i]);
            if (!m.hasMatch())
                continue;
            for (QString chan : m.captured(1).split(' ', Qt::SkipEmptyParts)) {
                while (!chan.isEmpty() && QStringLiteral("~&@%+").contains(chan[0]))
                    chan.remove(0, 1);
                channels.insert(chan);
            }
        }
        ok = done(present, channels);
        if (!ok)
            QTest::qWait(50); // paces the questions; the answer above is the proof
    }
    probe->send("QUIT");
    return ok;
}

} // namespace

bool waitForMember(quint16 ircPort, const QString& nick, const QStringList& channels, int timeoutMs, QString& error) {
    QStringList missing = channels;
    const bool ok = whoisUntil(ircPort, nick, timeoutMs, [&](bool present, const QSet<QString>& on) {
        missing.clear();
        for (const QString& c : channels)
            if (!on.contains(c))
                missing << c;
        return present && missing.isEmpty();
    });
    if (!ok)
        error = nick + " is not on the server on port " + QString::number(ircPort) + " or not on " + missing.join(',');
    return ok;
}

bool waitForAbsence(quint16 ircPort, const QString& nick, int timeoutMs, QString& error) {
    const bool ok = whoisUntil(ircPort, nick, timeoutMs, [](bool present, const QSet<QString>&) { return !present; });
    if (!ok)
        error = nick + " is still on the server on port " + QString::number(ircPort);
    return ok;
}

Weechat::~Weechat() { stop(); }

void Weechat::setOption(const QString& name, const QString& value) { m_options.emplace_back(name, value); }

bool Weechat::start(quint16 ircPort, const QString& nick, const QStringList& channels) {
    m_ircPort = ircPort;
    m_nick = nick;
    m_channels = channels;
    m_relayPort = freePort();
    const QString server = Server;
    // WeeChat's anti-flood would hold relayed lines back for seconds (3.x
    // spells it as two priorities, 4.x as one delay; each version refuses
    // the other's names and goes on); a relay on 127.0.0.1 only and IPv4, as
    // a free port was found there. The test servers speak plain text, which
    // WeeChat 4 no longer assumes for a new server.
    QStringList commands = {
        "/set irc.server_default.anti_flood_prio_high 0",
        "/set irc.server_default.anti_flood_prio_low 0",
        "/set irc.server_default.anti_flood 0",
        "/set relay.network.bind_address \"127.0.0.1\"",
        "/set relay.network.ipv6 off",
        "/set relay.network.password \"" + m_password + "\"",
        "/server add " + server + " 127.0.0.1/" + QString::number(ircPort) + " -notls",
        "/set irc.server." + server + ".nicks \"" + nick + "\"",
        "/set irc.server." + server + ".autojoin \"" + channels.join(',') + "\"",
        "/set irc.server." + server + ".autoconnect on",
    };
    for (const auto& [name, value] : m_options)
        commands << "/set " + name + " " + value;
    commands << "/relay add irc." + server + " " + QString::number(m_relayPort);
    // Saved, so that restart() finds everything in the folder as a user's
    // WeeChat does.
    commands << "/save"
             << "/connect " + server;
    return launch(commands);
}

bool Weechat::launch(const QStringList& commands) {
    m_error.clear();
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
    // Only the plugins under test: no scripts, spell checking or logs.
    QStringList args = {"--dir", m_dir.path(), "--plugins", "irc,relay,fifo"};
    if (!commands.isEmpty())
        args << "--run-command" << commands.join(';');
    if (!startListening(m_proc, "weechat-headless", args, m_relayPort, 15000, m_error))
        return false;
    if (!waitForMember(m_ircPort, m_nick, m_channels, 15000, m_error))
        return false;
    const QString fifo = m_dir.filePath("weechat_fifo_" + QString::number(m_proc.processId()));
    if (!QTest::qWaitFor([&] { return QFile::exists(fifo); }, 5000)) {
        m_error = "no FIFO " + fifo;
        return false;
    }
    return true;
}

bool Weechat::restart() {
    stop();
    // Else the old session, still listed for a moment, would pass for the new.
    if (!waitForAbsence(m_ircPort, m_nick, 10000, m_error))
        return false;
    return launch({});
}

void Weechat::stop() { stopServer(m_proc, 10000); }

bool Weechat::writeFifo(const QByteArray& line) {
    if (m_proc.state() == QProcess::NotRunning || line.contains('\n')) {
        m_error = "not running, or a line break in the text";
        return false;
    }
    const QString path = m_dir.filePath("weechat_fifo_" + QString::number(m_proc.processId()));
    // Non-blocking: with no reader, open fails (ENXIO) instead of hanging.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_error = "cannot open " + path + ": " + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    const QByteArray data = line + '\n';
    // Writes up to PIPE_BUF bytes are atomic: one command is never split.
    const bool ok = data.size() <= PIPE_BUF && ::write(fd, data.constData(), data.size()) == data.size();
    ::close(fd);
    if (!ok)
        m_error = "short write to " + path;
    return ok;
}

bool Weechat::say(const QString& channel, const QString& text) {
    // WeeChat runs input that starts with "/" as a command; "//" types
    // one "/" as text.
    const QByteArray escaped = text.startsWith('/') ? "/" + text.toUtf8() : text.toUtf8();
    return writeFifo("irc." + QByteArray(Server) + "." + channel.toUtf8() + " *" + escaped);
}

bool Weechat::command(const QString& text) { return writeFifo("*" + text.toUtf8()); }

} // namespace irctest
