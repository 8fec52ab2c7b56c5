// kavori-irc: a headless IRC client that owns the IRC client's automation
// object on the session bus, so Tolvane runs on a live IRC network.

#include "ClientProcess.h"
#include "Constants.h"
#include "IrcSession.h"
#include "KavoriIrc.h"
#include "KavoriIrcService.h"
#include "SaslMechanisms.h"
#include "Operations.h"
#include "ServerConfig.h"
#include "StsPolicies.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace {

using host::process::fail;

// Options given on the command line never change this text. The settings help and the automation
// help are appended after the program's own text.
QString description() {
    // The figures are the defaults the program runs with, never copies of them.
    const irc::Timing t;
    // Millisecond timings are shown in seconds by dividing by 1000.0, so 2000 prints as 2; the
    // backlog is shown in KiB by integer division by 1024.
    return QStringLiteral("A headless IRC client that owns the IRC client's automation object,\n"
                          "bus name KAVORI.Application on the session bus, object\n"
                          "/KAVORI/Application, interface KAVORI.Application, so that Tolvane runs\n"
                          "on a live IRC network. Prints \"ready\" once it owns the name; SIGTERM or\n"
                          "SIGINT send QUIT to every connected server and end it.\n"
                          "Reconnects with back-off, answers PING, keeps to flood control (a burst,\n"
                          "then one line per interval), splits long texts at character boundaries,\n"
                          "falls back to other nicks (within the server's NICKLEN, 9 until known)\n"
                          "when the nick is in use or refused, and gives up after %1. Nicks and\n"
                          "channels compare by the server's CASEMAPPING, and by Unicode case and\n"
                          "form with UTF8MAPPING=rfc8265 (or CASEMAPPING=rfc8265). NICKLEN,\n"
                          "CASEMAPPING and TARGMAX of a setting's last registration hold at its\n"
                          "next connection until the server says them again.\n"
                          "Capabilities (IRCv3, CAP LS 302), requested only where offered: %2.\n")
               .arg(t.maxNickAttempts)
               .arg(irc::IrcSession::wantedCaps().join(QStringLiteral(", "))) +
           QStringLiteral("SASL, without sasl_mechanism: the first the server lists of\n"
                          "  %1\n"
                          "(EXTERNAL with tls_cert/tls_key, the others with sasl_user and\n"
                          "sasl_password; PLAIN or EXTERNAL when it lists none); with it, that one\n"
                          "alone. SCRAM never sends the password, and the server must prove it\n"
                          "knows it. A password the server refuses (904) ends SASL for the\n"
                          "connection: no other mechanism sends it again.\n")
               .arg(irc::saslMechanismNames().join(QStringLiteral(", "))) +
           QStringLiteral("Secrets never go out in plain text by accident: PASS and NICK/USER wait\n"
                          "for the server's CAP LS reply (or %1 s without one), so a server's STS\n"
                          "policy moves the connection to TLS first.\n"
                          "STS: a server's policy (sts=port,duration) moves a plain connection to\n"
                          "TLS on its port and is kept in $XDG_STATE_HOME/tolvane/sts for its\n"
                          "duration: a folder (0700) and a file (0600) of yours alone, replaced\n"
                          "whole, never followed through a symlink; a file that cannot be read\n"
                          "or written is said on stderr.\n"
                          "When a connection ends, the disconnected event carries the server's\n"
                          "ERROR text (a KILL, a K-line) or its 464/465 reply. Reconnecting waits\n"
                          "%2 s, doubling up to %3 s (--reconnect), and starts over after %4 s of\n"
                          "registration. It stops, until operation 8 connects again, after a\n"
                          "wrong server password (464), a ban (465), or a failed SASL while\n"
                          "sasl_required is true. A server that never completes registration is\n"
                          "given up after %5 s, one that stops reading after %6 KiB of unsent\n"
                          "lines.\n"
                          "Exit status: 0 ended by a signal, 2 bad settings or options, 3 no\n"
                          "session bus, 4 the name is owned by someone else.\n\n")
               .arg(t.capWaitMs / 1000.0)
               .arg(t.reconnectFirstMs / 1000.0)
               .arg(t.reconnectMaxMs / 1000.0)
               .arg(t.stableMs / 1000.0)
               .arg(t.registrationTimeoutMs / 1000.0)
               .arg(t.maxWriteBacklog / 1024) +
           irc::configHelp() + QStringLiteral("\n") + irc::KavoriIrc::help();
}

// "A,B" with lo <= A <= hi and, when ordered, A <= B <= hiB.
bool parsePair(const QString& text, int& a, int& b, int loA, int hiA, int loB, int hiB, bool ordered) {
    // Exactly one comma: "5" and "5,2,3" fail, and so does "5,", since toInt fails on an empty
    // part.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 2)
        return false;
    bool okA = false, okB = false;
    const int x = parts[0].toInt(&okA);
    const int y = parts[1].toInt(&okB);
    // a and b are written only when both parts pass, so a rejected value leaves the defaults in
    // timing untouched. Ordered "3000,2000" fails because 2000 < 3000.
    if (!okA || !okB || x < loA || x > hiA || y < loB || y > hiB || (ordered && y < x))
        return false;
    a = x;
    b = y;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // The application must exist before arguments() is read and before the session bus is used.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavori-irc"));
    QCoreApplication::setApplicationVersion(QLatin1String(tolvane::kStandInVersion));

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("config"),
                      QStringLiteral("The settings file (default: %1).").arg(irc::defaultConfigPath()),
                      QStringLiteral("FILE")});
    parser.addOption(
        {QStringLiteral("flood"),
         QStringLiteral("Flood control: BURST lines at once, then one per MS milliseconds (default 5,2000)."),
         QStringLiteral("BURST,MS")});
    parser.addOption({QStringLiteral("reconnect"),
                      QStringLiteral("Reconnect back-off: first and longest delay in ms (default 2000,300000)."),
                      QStringLiteral("FIRST,MAX")});
    // Every bad option exits 2, as --help says; process() would exit 1.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText(), 2);
    // Because parse() is used instead of process(), help and version are handled by hand; showHelp
    // and showVersion end the process themselves.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("takes no arguments besides options; see --help"), 2);

    // Starts from the defaults; each option overwrites its two fields only when it parses.
    irc::Timing timing;
    // Unordered, since a burst size and an interval are not compared: "10,500" is accepted, and an
    // interval of 0 is allowed.
    if (parser.isSet(QStringLiteral("flood")) && !parsePair(parser.value(QStringLiteral("flood")), timing.floodBurst,
                                                            timing.floodIntervalMs, 1, 1000, 0, 3600000, false))
        return fail(QStringLiteral("--flood wants BURST,MS with BURST from 1 to 1000 and MS from 0 to 3600000"), 2);
    // Ordered so that the first delay never exceeds the longest.
    if (parser.isSet(QStringLiteral("reconnect")) &&
        !parsePair(parser.value(QStringLiteral("reconnect")), timing.reconnectFirstMs, timing.reconnectMaxMs, 1,
                   86400000, 1, 86400000, true))
        return fail(QStringLiteral("--reconnect wants FIRST,MAX in ms with 1 <= FIRST <= MAX <= 86400000"), 2);

    const QString path =
        parser.isSet(QStringLiteral("config")) ? parser.value(QStringLiteral("config")) : irc::defaultConfigPath();
    const irc::ConfigResult config = irc::loadConfig(path);
    // A settings error exits 2 before anything touches the bus; warnings below are printed and the
    // run goes on.
    if (!config.error.isEmpty())
        return fail(config.error, 2);
    for (const QString& w : config.warnings)
        QTextStream(stderr) << "kavori-irc: warning: " << w << Qt::endl;

    // The variant of KavoriEvent is missing from the first introspection
    // unless the type is known before the object is registered.
    qRegisterMetaType<QDBusVariant>();

    // A policy file that cannot be read or written is said, never passed over.
    irc::StsPolicies sts(irc::StsPolicies::defaultPath(), -1, [](const QString& problem) {
        // The problem already starts with "STS policies" and the path, as fail builds it. Without
        // a state folder the path is empty and policies live in memory only.
        QTextStream(stderr) << "kavori-irc: warning: " << problem << Qt::endl;
    });
    // sts is declared before client, so it is destroyed after it and outlives the pointer client
    // holds.
    irc::KavoriIrc client(config.servers, timing, nullptr, &sts);
    QDBusConnection bus = QDBusConnection::sessionBus();
    irc::KavoriIrcService service(client, bus);
    // State changes go to stderr too, whatever the switches say.
    for (int n = 1; n <= client.serverCount(); ++n) {
        // Connections are numbered from 1 to serverCount.
        irc::IrcConnection* c = client.connectionAt(n);
        // The app as context object ties the connection's lifetime to it; c is captured to prefix
        // each line with its server's name.
        QObject::connect(c, &irc::IrcConnection::stateEvent, &app, [c](const QString& tp, const QVariant& data) {
            QTextStream(stderr) << "kavori-irc: [" << c->config().name << "] " << tp << ' ' << data.toString()
                                << Qt::endl;
        });
    }

    // One quit routine, shared by the signal path and the bus-loss path.
    const auto quitAll = [&client] { client.quitAll(QStringLiteral("kavori-irc")); };
    // SIGTERM and SIGINT reach the event loop, which says QUIT to every server.
    if (!host::process::stopOnSignals(app, quitAll))
        return fail(QStringLiteral("cannot install signal handlers"), 1);

    // Exit codes 3 and 4 match the exit statuses the description lists.
    if (!bus.isConnected())
        return fail(QStringLiteral("no session bus: %1").arg(bus.lastError().message()), 3);
    if (!bus.registerObject(QString::fromLatin1(host::bus::Path), &service, QDBusConnection::ExportAdaptors))
        return fail(QStringLiteral("cannot register %1").arg(QLatin1String(host::bus::Path)), 3);
    // The name is claimed only after the object is registered, so anyone who sees the name can
    // reach the object.
    if (const QString error = host::process::ownClientName(bus); !error.isEmpty())
        return fail(error, 4);

    // busWatch lives on main's stack until exec() returns.
    QTimer busWatch;
    host::process::exitWhenBusIsLost(busWatch, app, bus, quitAll);

    // Printed only once the name is owned; the flush matters when stdout is a pipe and fully
    // buffered.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // Servers are contacted only after "ready" is out.
    client.connectAutomatic();
    const int rc = app.exec();
    // Releases the bus name after the event loop has ended.
    bus.unregisterService(QString::fromLatin1(host::bus::Service));
    return rc;
}
