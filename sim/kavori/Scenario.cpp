#include "Scenario.h"

#include "KavoriSim.h"
#include "Operations.h"
#include "ValueText.h"

#include <QTextStream>
#include <QTimer>

#include <limits>
#include <optional>

namespace kavorisim {
namespace {

std::optional<short> toShort(const QString& s) {
    bool ok = false;
    const int x = s.toInt(&ok);
    if (!ok || x < std::numeric_limits<short>::min() || x > std::numeric_limits<short>::max())
        return std::nullopt;
    return short(x);
}

std::optional<int> toInt(const QString& s) {
    bool ok = false;
    const int x = s.toInt(&ok);
    if (!ok)
        return std::nullopt;
    return x;
}

// A kind code as a number or as its kind name ("JOIN_MESSAGE").
std::optional<int> toKindCode(const QString& s) {
    if (const auto n = toInt(s))
        return n;
    for (int code = 0; code <= 100; ++code)
        if (!s.isEmpty() && host::ircKindName(code) == s)
            return code;
    return std::nullopt;
}

void warn(const QString& text) {
    QTextStream(stderr) << "kavori-sim: scenario: " << text << Qt::endl;
}

// Property number of an event switch, by the event's name.
int switchOf(const QString& event) {
    static const char* const names[] = {"MessageEvent", "CTCPMessageEvent", "IRCEvent",
                                        "ScriptEvent", "NumericMessageEvent", "KavoriEvent"};
    for (int i = 0; i < 6; ++i)
        if (event == QLatin1String(names[i]))
            return i + 1;
    return 0;
}

// Builds the action of one line; error receives what is wrong with it.
std::function<bool(KavoriSim&)> actionFor(const QStringList& f, QString& error) {
    const QString cmd = f.value(0);
    const int argc = int(f.size()) - 1;
    auto needs = [&](int n) {
        if (argc == n)
            return true;
        error = QStringLiteral("%1 takes %2 fields, got %3").arg(cmd).arg(n).arg(argc);
        return false;
    };
    auto bad = [&](const QString& what) {
        error = QStringLiteral("%1: bad %2").arg(cmd, what);
        return std::function<bool(KavoriSim&)>();
    };

    if (cmd == QLatin1String("server-add")) {
        if (!needs(2))
            return {};
        if (!KavoriSim::isValidName(f[1]))
            return bad(QStringLiteral("server setting name"));
        return [f](KavoriSim& sim) { sim.addServer(f[1], f[2]); return true; };
    }
    if (cmd == QLatin1String("server-remove")) {
        if (!needs(1))
            return {};
        return [f](KavoriSim& sim) { sim.removeServer(f[1]); return true; };
    }
    if (cmd == QLatin1String("channel-add") || cmd == QLatin1String("channel-remove")) {
        if (!needs(2))
            return {};
        if (!KavoriSim::isValidName(f[2]))
            return bad(QStringLiteral("channel name"));
        const bool add = cmd == QLatin1String("channel-add");
        return [f, add](KavoriSim& sim) {
            if (!sim.hasServer(f[1]))
                warn(QStringLiteral("no server setting %1").arg(f[1]));
            else if (add)
                sim.addChannel(f[1], f[2]);
            else
                sim.removeChannel(f[1], f[2]);
            return true;
        };
    }
    if (cmd == QLatin1String("KavoriEvent")) {
        if (!needs(3))
            return {};
        const auto value = parseValue(f[3]);
        if (!value)
            return bad(QStringLiteral("value"));
        const QVariant v = *value;
        return [f, v](KavoriSim& sim) { sim.raiseKavoriEvent(f[1], f[2], v); return true; };
    }
    if (cmd == QLatin1String("MessageEvent") || cmd == QLatin1String("CTCPMessageEvent")) {
        if (!needs(6))
            return {};
        const auto type = toShort(f[5]);
        if (!type)
            return bad(QStringLiteral("MessageType (16-bit number)"));
        const bool ctcp = cmd == QLatin1String("CTCPMessageEvent");
        const short t = *type;
        return [f, t, ctcp](KavoriSim& sim) {
            if (ctcp)
                sim.raiseCTCPMessageEvent(f[1], f[2], f[3], f[4], t, f[6]);
            else
                sim.raiseMessageEvent(f[1], f[2], f[3], f[4], t, f[6]);
            return true;
        };
    }
    if (cmd == QLatin1String("IRCEvent")) {
        if (!needs(3))
            return {};
        const auto code = toKindCode(f[2]);
        if (!code)
            return bad(QStringLiteral("kind (number or kind name)"));
        const int c = *code;
        return [f, c](KavoriSim& sim) { sim.raiseIRCEvent(f[1], c, f[3]); return true; };
    }
    if (cmd == QLatin1String("ScriptEvent")) {
        if (!needs(5))
            return {};
        const auto type = toShort(f[2]);
        if (!type)
            return bad(QStringLiteral("EventType (16-bit number)"));
        const short t = *type;
        return [f, t](KavoriSim& sim) { sim.raiseScriptEvent(f[1], t, f[3], f[4], f[5]); return true; };
    }
    if (cmd == QLatin1String("NumericMessageEvent")) {
        if (!needs(3))
            return {};
        const auto numeric = toInt(f[2]);
        if (!numeric)
            return bad(QStringLiteral("Numeric (32-bit number)"));
        const int n = *numeric;
        return [f, n](KavoriSim& sim) { sim.raiseNumericMessageEvent(f[1], n, f[3]); return true; };
    }
    if (cmd == QLatin1String("wait-switch")) {
        if (!needs(1))
            return {};
        if (!switchOf(f[1]))
            return bad(QStringLiteral("event name"));
        // The runner waits before running it.
        return [](KavoriSim&) { return true; };
    }
    if (cmd == QLatin1String("exit")) {
        if (!needs(0))
            return {};
        return [](KavoriSim&) { return false; };
    }
    error = QStringLiteral("unknown command '%1'").arg(cmd);
    return {};
}

} // namespace

QString parseScenario(const QString& text, QList<ScenarioStep>& steps) {
    steps.clear();
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = line.split(QLatin1Char('\t'));
        const QString where = QStringLiteral("line %1: ").arg(i + 1);
        bool ok = false;
        const int delay = fields.at(0).trimmed().toInt(&ok);
        if (!ok || delay < 0)
            return where + QStringLiteral("the first field must be a delay in milliseconds");
        if (fields.size() < 2)
            return where + QStringLiteral("no command");
        QString error;
        auto action = actionFor(fields.mid(1), error);
        if (!action)
            return where + error;
        const int waitFor = fields.at(1) == QLatin1String("wait-switch") ? switchOf(fields.value(2)) : 0;
        steps.append(ScenarioStep{i + 1, delay, line, waitFor, std::move(action)});
    }
    return QString();
}

QString scenarioHelp() {
    return QStringLiteral(
        "Scenario file: one step a line, fields separated by TAB (so texts may\n"
        "hold spaces); empty lines and lines starting with '#' are skipped.\n"
        "  DELAY<TAB>COMMAND<TAB>FIELD...\n"
        "DELAY is in milliseconds after the previous step (the first: after\n"
        "\"ready\"). Commands and their fields:\n"
        "  server-add          NAME  NICK\n"
        "  server-remove       NAME\n"
        "  channel-add         SERVER  CHANNEL\n"
        "  channel-remove      SERVER  CHANNEL\n"
        "  KavoriEvent         SettingNM  tp  VALUE\n"
        "  MessageEvent        SettingNM  Channel  Nick  Address  MessageType  Text\n"
        "  CTCPMessageEvent    SettingNM  Channel  Nick  Address  MessageType  Text\n"
        "  IRCEvent            SettingNM  KIND  ReValue\n"
        "  ScriptEvent         SettingNM  EventType  ServiceNM  FuncNM  ReValue\n"
        "  NumericMessageEvent SettingNM  Numeric  Message\n"
        "  wait-switch         EVENT   (waits until the client switches EVENT on,\n"
        "                               e.g. MessageEvent; later delays count from then)\n"
        "  exit\n"
        "KIND is a number or a kind name (JOIN_MESSAGE, PART_MESSAGE, ...).\n"
        "VALUE is s:TEXT, n:16-bit, i:32-bit, b:true|false or d:DOUBLE; anything\n"
        "else is text. Events are raised only while the client has switched\n"
        "them on. Example (<TAB> is a tab):\n"
        "  500<TAB>MessageEvent<TAB>libera<TAB>#tolvane<TAB>alice<TAB>alice@host<TAB>0<TAB>hello all\n"
        "  1000<TAB>IRCEvent<TAB>libera<TAB>JOIN_MESSAGE<TAB>bob bob@host #tolvane\n");
}

ScenarioRunner::ScenarioRunner(KavoriSim& sim, QList<ScenarioStep> steps, QObject* parent)
    : QObject(parent), m_sim(sim), m_steps(std::move(steps)) {}

void ScenarioRunner::start() { scheduleNext(); }

void ScenarioRunner::scheduleNext() {
    if (m_next >= m_steps.size())
        return;
    QTimer::singleShot(m_steps.at(m_next).delayMs, this, &ScenarioRunner::runCurrent);
}

void ScenarioRunner::runCurrent() {
    const ScenarioStep& step = m_steps.at(m_next);
    if (step.waitForSwitch && !m_sim.eventSwitch(step.waitForSwitch)) {
        connect(&m_sim, &KavoriSim::switchesChanged, this, &ScenarioRunner::runCurrent, Qt::SingleShotConnection);
        return;
    }
    ++m_next;
    if (!step.action(m_sim)) {
        emit exitRequested();
        return;
    }
    scheduleNext();
}

} // namespace kavorisim
