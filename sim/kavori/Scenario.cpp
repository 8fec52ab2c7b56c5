/*
 * Turns scenario text into a list of timed steps and then plays them against the simulator.
 * parseScenario checks every line up front, building a closure for each from the event table or
 * the command table, so a bad line is reported with its number before anything runs.
 * ScenarioRunner then runs the steps strictly in order, with one single-shot timer per step; each
 * delay counts from when the previous step finished. A wait-switch step holds the sequence until
 * switchesChanged shows its switch on, and an exit step ends the sequence by emitting
 * exitRequested.
 */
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

// The value is range-checked before narrowing, so "40000" or "x" give none rather than a wrapped
// value.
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
    // A plain number is taken as the code without checking that it names a kind; otherwise the
    // kind name is looked up.
    if (const auto n = toInt(s))
        return n;
    if (const host::IrcKind* k = host::findIrcKind(QStringView(s)))
        return k->code;
    return std::nullopt;
}

void warn(const QString& text) { QTextStream(stderr) << "kavori-sim: scenario: " << text << Qt::endl; }

using Action = std::function<bool(KavoriSim&)>;

// The six events as scenario lines: the event's name (the command), its
// switch, and one letter per field: s text, v typed value, n 16-bit number,
// i 32-bit number, k kind code. Each has at most one field that is not text;
// what names it in an error.
struct EventLine {
    const char* name;
    int property;
    const char* fields;
    const char* what;
};

// The number of field letters fixes each line's field count; e.g. "ssssns" makes MessageEvent need
// exactly six fields after the command.
const EventLine kEventLines[] = {
    {"MessageEvent", host::op::MessageEventSwitch, "ssssns", "MessageType (16-bit number)"},
    {"CTCPMessageEvent", host::op::CtcpEventSwitch, "ssssns", "MessageType (16-bit number)"},
    {"IRCEvent", host::op::IrcEventSwitch, "sks", "kind (number or kind name)"},
    {"ScriptEvent", host::op::ScriptEventSwitch, "snsss", "EventType (16-bit number)"},
    {"NumericMessageEvent", host::op::NumericEventSwitch, "sis", "Numeric (32-bit number)"},
    {"KavoriEvent", host::op::KavoriEventSwitch, "ssv", "value"},
};

const EventLine* eventLineOf(const QString& name) {
    for (const EventLine& e : kEventLines)
        if (name == QLatin1String(e.name))
            return &e;
    return nullptr;
}

// Property number of an event switch, by the event's name; 0 for none.
int switchOf(const QString& event) {
    const EventLine* e = eventLineOf(event);
    return e ? e->property : 0;
}

// One line's fields (the command first) and its error, for the builders.
struct Line {
    const QStringList& f;
    QString& error;

    QString command() const { return f.value(0); }
    // The command itself is not counted, so "exit" alone has zero fields. A mismatch records the
    // error and answers false.
    bool needs(int n) const {
        const int argc = int(f.size()) - 1;
        if (argc == n)
            return true;
        error = QStringLiteral("%1 takes %2 fields, got %3").arg(command()).arg(n).arg(argc);
        return false;
    }
    // Returns an empty Action so that a builder can record the error and fail in a single return
    // statement; an empty Action is what marks the failure.
    Action bad(const QString& what) const {
        error = QStringLiteral("%1: bad %2").arg(command(), what);
        return {};
    }
};

// A field as the event's argument of type letter; none when it does not read.
std::optional<QVariant> eventArgument(char type, const QString& field) {
    switch (type) {
    case 'v': return parseValue(field);
    case 'n':
        if (const auto n = toShort(field))
            return QVariant::fromValue<short>(*n);
        return std::nullopt;
    case 'i':
        if (const auto n = toInt(field))
            return QVariant(*n);
        return std::nullopt;
    case 'k':
        if (const auto n = toKindCode(field))
            return QVariant(*n);
        return std::nullopt;
    // Letter s, and any other letter, take the field as plain text.
    default: return QVariant(field);
    }
}

Action eventAction(const Line& l, const EventLine& e) {
    // Every field is converted now, so a bad number fails the parse instead of the run.
    const int count = int(qstrlen(e.fields));
    if (!l.needs(count))
        return {};
    QVariantList args;
    for (int i = 0; i < count; ++i) {
        const auto arg = eventArgument(e.fields[i], l.f[i + 1]);
        if (!arg)
            return l.bad(QLatin1String(e.what));
        args << *arg;
    }
    const int property = e.property;
    // The switch is consulted only when the step runs. An event whose switch is off is skipped
    // silently, and the scenario goes on.
    return [property, args](KavoriSim& sim) {
        sim.raiseEvent(property, args);
        return true;
    };
}

Action serverAdd(const Line& l) {
    if (!l.needs(2))
        return {};
    // Only the name is checked; the nick may be any text, even empty.
    if (!KavoriSim::isValidName(l.f[1]))
        return l.bad(QStringLiteral("server setting name"));
    return [f = l.f](KavoriSim& sim) {
        sim.addServer(f[1], f[2]);
        return true;
    };
}

Action serverRemove(const Line& l) {
    if (!l.needs(1))
        return {};
    return [f = l.f](KavoriSim& sim) {
        sim.removeServer(f[1]);
        return true;
    };
}

Action channelChange(const Line& l) {
    if (!l.needs(2))
        return {};
    if (!KavoriSim::isValidName(l.f[2]))
        return l.bad(QStringLiteral("channel name"));
    // One builder serves both channel commands, which it tells apart by the command name.
    const bool add = l.command() == QLatin1String("channel-add");
    return [f = l.f, add](KavoriSim& sim) {
        // Whether the server exists is checked when the step runs, since an earlier step may add
        // it. A missing server only produces a warning, and the scenario continues.
        if (!sim.hasServer(f[1]))
            warn(QStringLiteral("no server setting %1").arg(f[1]));
        else if (add)
            sim.addChannel(f[1], f[2]);
        else
            sim.removeChannel(f[1], f[2]);
        return true;
    };
}

Action waitSwitch(const Line& l) {
    if (!l.needs(1))
        return {};
    if (!switchOf(l.f[1]))
        return l.bad(QStringLiteral("event name"));
    // The runner waits before running it.
    return [](KavoriSim&) { return true; };
}

Action exitAction(const Line& l) {
    if (!l.needs(0))
        return {};
    // False is the runner's signal to stop and emit exitRequested.
    return [](KavoriSim&) { return false; };
}

// The other lines, by command.
const struct {
    const char* name;
    Action (*build)(const Line&);
} kCommands[] = {
    {"server-add", serverAdd},         {"server-remove", serverRemove}, {"channel-add", channelChange},
    {"channel-remove", channelChange}, {"wait-switch", waitSwitch},     {"exit", exitAction},
};

// Builds the action of one line; error receives what is wrong with it.
Action actionFor(const QStringList& f, QString& error) {
    // Event lines are looked up first, then the command table. An unmatched command fills in error
    // and returns an empty Action.
    const Line line{f, error};
    if (const EventLine* e = eventLineOf(line.command()))
        return eventAction(line, *e);
    for (const auto& c : kCommands)
        if (line.command() == QLatin1String(c.name))
            return c.build(line);
    error = QStringLiteral("unknown command '%1'").arg(line.command());
    return {};
}

} // namespace

QString parseScenario(const QString& text, QList<ScenarioStep>& steps) {
    steps.clear();
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        // Drops the CR of a CRLF line end so that the last field does not carry it.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // '#' counts only as the very first character; a line indented before its '#' is parsed as
        // a step.
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = line.split(QLatin1Char('\t'));
        // Numbers count every raw line, skipped ones included, so they match the file.
        const QString where = QStringLiteral("line %1: ").arg(i + 1);
        bool ok = false;
        // Only this field is trimmed; the command and the other fields must be exact.
        const int delay = fields.at(0).trimmed().toInt(&ok);
        if (!ok || delay < 0)
            return where + QStringLiteral("the first field must be a delay in milliseconds");
        if (fields.size() < 2)
            return where + QStringLiteral("no command");
        QString error;
        auto action = actionFor(fields.mid(1), error);
        if (!action)
            return where + error;
        // The switch is stored with the step so the runner can wait before running the step's
        // no-op action; 0 means no wait.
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
    // Past the last step nothing is scheduled, and the runner goes idle.
    if (m_next >= m_steps.size())
        return;
    QTimer::singleShot(m_steps.at(m_next).delayMs, this, &ScenarioRunner::runCurrent);
}

void ScenarioRunner::runCurrent() {
    const ScenarioStep& step = m_steps.at(m_next);
    // m_next is not advanced while waiting, so the single-shot connection re-enters this same step
    // on the next switch write. That step waits again if the write left its switch off. The delay
    // has already passed, so later delays count from the moment the switch came on.
    if (step.waitForSwitch && !m_sim.eventSwitch(step.waitForSwitch)) {
        connect(&m_sim, &KavoriSim::switchesChanged, this, &ScenarioRunner::runCurrent, Qt::SingleShotConnection);
        return;
    }
    ++m_next;
    if (!step.action(m_sim)) {
        emit exitRequested();
        return;
    }
    // The next step's delay starts only now, after this action has run.
    scheduleNext();
}

} // namespace kavorisim
