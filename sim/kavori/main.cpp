// kavori-sim: a stand-in for the IRC client's automation object on the
// session bus, driven by tests and the demo.

#include "ClientProcess.h"
#include "Constants.h"
#include "ControlService.h"
#include "KavoriSim.h"
#include "Operations.h"
#include "Scenario.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QFile>
#include <QTimer>

#include <cstdio>

namespace {

using host::process::fail;

// NAME:VALUE, split at the last colon (IRC nicks and channels hold none).
bool splitPair(const QString& pair, QString& name, QString& value) {
    // Splits at the last colon: "libera:me" gives name "libera" and value "me". A pair with no
    // colon, a leading colon or a trailing colon gives false.
    const qsizetype colon = pair.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0 || colon == pair.size() - 1)
        return false;
    name = pair.left(colon);
    value = pair.mid(colon + 1);
    return true;
}

// This is the text --help shows. It holds the fixed description of both bus interfaces and the
// call log format, followed by the scenario format from scenarioHelp().
QString description() {
    return QStringLiteral("Stand-in for the IRC client's automation object. Owns the bus name\n"
                          "KAVORI.Application on the session bus, object /KAVORI/Application,\n"
                          "interface KAVORI.Application (Invoke(i, av) -> (v, av), Put(i, v), six\n"
                          "event signals), implementing operations 1 to 42. Prints \"ready\" once it\n"
                          "owns the name; ends on SIGTERM or SIGINT.\n"
                          "\n"
                          "Control interface KAVORI.Control at /control:\n"
                          "  AddServer(s name, s nick) -> b        RemoveServer(s) -> b\n"
                          "  AddChannel(s server, s chan) -> b     RemoveChannel(s, s) -> b\n"
                          "  RaiseKavoriEvent(s, s, v) -> b        RaiseMessageEvent(s, s, s, s, n, s) -> b\n"
                          "  RaiseCTCPMessageEvent(s, s, s, s, n, s) -> b\n"
                          "  RaiseIRCEvent(s, i, s) -> b           RaiseScriptEvent(s, n, s, s, s) -> b\n"
                          "  RaiseNumericMessageEvent(s, i, s) -> b\n"
                          "  RaiseMessageEventBurst(i count, s, s, s, s, n, s) -> i raised\n"
                          "      (an event is raised only while its switch is on; the answer says so)\n"
                          "  CallLog() -> as                       ClearLog()\n"
                          "  FailOperation(i dispId, i times)      (dispId 0: all; times < 0: always; 0: stop)\n"
                          "  StallOperation(i dispId, i ms)        (answer late; ms 0: stop)\n"
                          "  OverrideResult(i dispId, v result)    ClearOverrides()\n"
                          "  EventSwitches() -> ab                 (properties 1..6 in order)\n"
                          "Call log lines, one per call received, failed ones included (the latest\n"
                          "100000 are kept):\n"
                          "  Invoke DISPID VALUE...      e.g. Invoke 21 i:1 s:\"#chan\" s:\"hi there\"\n"
                          "  Put DISPID VALUE            e.g. Put 1 b:true\n"
                          "  VALUE is TYPE:VALUE with the D-Bus type letter; texts are quoted with\n"
                          "  \\\\, \\\", \\n, \\r, \\t and \\xHH escapes.\n"
                          "Example: busctl --user call KAVORI.Application /KAVORI/Application \\\n"
                          "  KAVORI.Application Invoke iav 9 1 s libera\n"
                          "\n") +
           kavorisim::scenarioHelp();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavori-sim"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(tolvane::kStandInVersion));

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("server"),
                      QStringLiteral("Adds a server setting with the user's nick (repeatable)."),
                      QStringLiteral("NAME:NICK")});
    parser.addOption({QStringLiteral("channel"), QStringLiteral("Adds a channel to a server setting (repeatable)."),
                      QStringLiteral("NAME:#chan")});
    parser.addOption({QStringLiteral("scenario"), QStringLiteral("Runs the timed steps of FILE (format below)."),
                      QStringLiteral("FILE")});
    // process() handles --help and --version itself and ends the program. It also ends it on an
    // unknown option.
    parser.process(app);

    // The variant of KavoriEvent is missing from the first introspection
    // unless the type is known before the object is registered.
    qRegisterMetaType<QDBusVariant>();

    // The server and channel settings are filled in before anything touches the bus, so a bad
    // command line exits with status 2 and nothing is registered.
    kavorisim::KavoriSim sim;
    for (const QString& pair : parser.values(QStringLiteral("server"))) {
        QString name, nick;
        if (!splitPair(pair, name, nick) || !kavorisim::KavoriSim::isValidName(name))
            return fail(QStringLiteral("--server wants NAME:NICK, got '%1'").arg(pair), 2);
        sim.addServer(name, nick);
    }
    // Every --server value is added before this loop runs, so hasServer sees each server named
    // anywhere on the command line.
    for (const QString& pair : parser.values(QStringLiteral("channel"))) {
        QString name, channel;
        if (!splitPair(pair, name, channel) || !kavorisim::KavoriSim::isValidName(channel))
            return fail(QStringLiteral("--channel wants NAME:#chan, got '%1'").arg(pair), 2);
        if (!sim.hasServer(name))
            return fail(QStringLiteral("--channel %1: no --server %2 given before it").arg(pair, name), 2);
        sim.addChannel(name, channel);
    }

    // The scenario file is parsed in full before the bus connection is made, so a mistake in it
    // ends the program with status 2 and nothing is served. Without --scenario, steps stays empty.
    QList<kavorisim::ScenarioStep> steps;
    if (parser.isSet(QStringLiteral("scenario"))) {
        const QString path = parser.value(QStringLiteral("scenario"));
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()), 2);
        const QString error = kavorisim::parseScenario(QString::fromUtf8(file.readAll()), steps);
        if (!error.isEmpty())
            return fail(path + QStringLiteral(": ") + error, 2);
    }

    // The exit statuses are 2 for the command line or scenario, 1 for signal setup, 3 for the bus
    // connection or object registration, and 4 when the client's bus name cannot be owned.
    if (!host::process::stopOnSignals(app))
        return fail(QStringLiteral("cannot install signal handlers"), 1);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return fail(QStringLiteral("no session bus: %1").arg(bus.lastError().message()), 3);

    kavorisim::ControlService control(sim);
    // Both objects are registered before the name is owned, so a client that sees the name appear
    // can call them at once. ExportAdaptors publishes only the adaptor interfaces attached to sim,
    // while ExportAllSlots makes every public slot of control a bus method.
    if (!bus.registerObject(QString::fromLatin1(host::bus::Path), &sim, QDBusConnection::ExportAdaptors))
        return fail(QStringLiteral("cannot register %1").arg(QLatin1String(host::bus::Path)), 3);
    if (!bus.registerObject(QString::fromLatin1(kavorisim::ControlService::Path), &control,
                            QDBusConnection::ExportAllSlots))
        return fail(QStringLiteral("cannot register %1").arg(QLatin1String(kavorisim::ControlService::Path)), 3);

    if (const QString error = host::process::ownClientName(bus); !error.isEmpty())
        return fail(error, 4);

    kavorisim::ScenarioRunner runner(sim, steps);
    // A scenario step that asks to end emits exitRequested, which quits the event loop.
    QObject::connect(&runner, &kavorisim::ScenarioRunner::exitRequested, &app, &QCoreApplication::quit);

    QTimer busWatch;
    host::process::exitWhenBusIsLost(busWatch, app, bus);

    // "ready" is printed only after the name is owned. It is flushed because stdout to a pipe is
    // block-buffered, so a test waiting for the line sees it at once.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    runner.start();
    const int rc = app.exec();
    // The bus name is released explicitly once the event loop has returned.
    bus.unregisterService(QString::fromLatin1(host::bus::Service));
    return rc;
}
