#pragma once
// The one in-process IRC client behind the automation interface, for every
// test and bench that drives KavoriObj without a bus, or records what it
// asks of the real client on one.
//
// A FakeClient is the client's state as the test sees it; FakeAutomation is
// the automation object KavoriObj holds on to it (see fakeAutomation()). The
// state outlives the object, so a test can see that KavoriObj let go of it.
//
// Every call is recorded by the operation's name with the exact types of
// its arguments, in the order made, while `recording` is on:
//     "PrivMessage i:3 s:#c s:hi"      "put KavoriEventSwitch b:true"
// and each invoke also as it was made (`invoked`), to be sent again.
// How an operation answers, first match wins:
//  1. failures[name]: throws HostError with that error name (before any
//     write-back), for invoke and put alike;
//  2. with `real` set, the real client that each object opens with it (the
//     program's own binding on a bus): it answers, writes back and raises
//     the events;
//  3. writes[name] / results[name], as scripted by the test: the writes go
//     into the out arguments, the result is results[name] or int 1;
//  4. the server settings in `servers`, numbered from 1, answer FindServer
//     (lookups[name] first), ServerList, ChannelList and the $initnick
//     variable the way the client does;
//  5. anything else answers int 1.
// Events reach KavoriObj through `sink`, as the client would raise them.

#include "Automation.h"
#include "Operations.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QStringList>

#include <memory>

namespace tolvane::test {

// Type letter and value of an automation value, as on the D-Bus wire.
inline QString typed(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::QString: return QLatin1String("s:") + v.toString();
    case QMetaType::Short: return QStringLiteral("n:%1").arg(v.value<short>());
    case QMetaType::Int: return QStringLiteral("i:%1").arg(v.toInt());
    case QMetaType::Bool: return v.toBool() ? QStringLiteral("b:true") : QStringLiteral("b:false");
    default:
        return QStringLiteral("?%1:%2").arg(QLatin1String(v.metaType().name() ? v.metaType().name() : "invalid"),
                                            v.toString());
    }
}

// The operation's name from the shared table; the bare number for none.
inline QString operationName(int dispId) {
    const host::Operation* o = host::findOperation(dispId);
    return o ? QLatin1String(o->name) : QString::number(dispId);
}

struct FakeServer {
    QString name;
    QString nick;
    QStringList channels; // as listed, "*Console*" included when wanted
};

struct FakeClient {
    QStringList calls;
    QStringList* log = nullptr;              // also gets each call, to check order against other fakes
    QList<QPair<int, QVariantList>> invoked; // operation number and arguments, before any write-back
    bool recording = true;                   // off: nothing is recorded, for a benchmark's long runs

    host::AutomationFactory real; // when set, the client that answers (rule 2)

    QList<FakeServer> servers;
    QHash<QString, QVariant> lookups;                   // FindServer's answer per setting name
    QHash<QString, QVariant> results;                   // per operation name
    QHash<QString, QList<QPair<int, QVariant>>> writes; // per operation name: (argument index, value)
    QHash<QString, QString> failures;                   // operation name -> error name

    host::AutomationSink* sink = nullptr;
    bool released = false; // the automation object was destroyed

    // The calls other than the lookup and the lists, which every channel
    // refresh makes.
    QStringList actions() const {
        QStringList out;
        for (const QString& call : calls) {
            const QString name = call.section(QLatin1Char(' '), 0, 0);
            if (name != QLatin1String("FindServer") && name != QLatin1String("ServerList") &&
                name != QLatin1String("ChannelList"))
                out << call;
        }
        return out;
    }

    // Answers one call whose failure and scripts did not apply (rule 3, 4).
    QVariant answerFromSettings(int dispId, QVariantList& args) const {
        const auto at = [this](const QVariant& number) -> const FakeServer* {
            const int n = number.toInt();
            return n >= 1 && n <= servers.size() ? &servers[n - 1] : nullptr;
        };
        switch (dispId) {
        case host::op::FindServer: {
            const QString name = args.value(0).toString();
            if (const auto it = lookups.constFind(name); it != lookups.constEnd())
                return it.value();
            for (int i = 0; i < servers.size(); ++i)
                if (servers[i].name == name)
                    return qint32(i + 1);
            return qint32(0);
        }
        case host::op::ServerList: {
            QStringList names;
            for (const FakeServer& s : servers)
                names << s.name;
            args[0] = names.join(QLatin1Char(' '));
            args[1] = qint32(names.size());
            return qint32(-1);
        }
        case host::op::ChannelList: {
            const FakeServer* s = at(args.value(0));
            if (!s)
                return qint32(0);
            args[1] = s->channels.join(QLatin1Char(' '));
            args[2] = qint32(s->channels.size());
            return qint32(-1);
        }
        case host::op::GetVariable:
            if (const FakeServer* s = at(args.value(0));
                s && args.value(1).toString() == QLatin1String(host::words::InitNick))
                args[2] = s->nick;
            return qint32(1);
        default: return qint32(1);
        }
    }

    void record(const QString& line) {
        calls << line;
        if (log)
            *log << line;
    }
};

class FakeAutomation : public host::Automation {
public:
    explicit FakeAutomation(std::shared_ptr<FakeClient> client)
        : m_client(std::move(client)), m_real(m_client->real ? m_client->real() : nullptr) {}
    ~FakeAutomation() override { m_client->released = true; }

    QVariant invoke(int dispId, QVariantList& args) override {
        FakeClient& c = *m_client;
        if (c.recording) {
            QString line = operationName(dispId);
            for (const QVariant& v : std::as_const(args))
                line += QLatin1Char(' ') + typed(v);
            c.record(line);
            c.invoked.append({dispId, args});
        }
        failIfScripted(dispId);
        if (m_real)
            return m_real->invoke(dispId, args);
        const QString name = operationName(dispId);
        const auto writes = c.writes.constFind(name);
        const auto result = c.results.constFind(name);
        if (writes == c.writes.constEnd() && result == c.results.constEnd())
            return c.answerFromSettings(dispId, args);
        if (writes != c.writes.constEnd())
            for (const auto& [index, value] : writes.value())
                if (index < args.size())
                    args[index] = value;
        return result != c.results.constEnd() ? result.value() : QVariant::fromValue<qint32>(1);
    }

    void put(int dispId, const QVariant& value) override {
        if (m_client->recording)
            m_client->record(QStringLiteral("put %1 %2").arg(operationName(dispId), typed(value)));
        failIfScripted(dispId);
        if (m_real)
            m_real->put(dispId, value);
    }

    void setSink(host::AutomationSink* sink) override {
        m_client->sink = sink;
        if (m_real)
            m_real->setSink(sink);
    }

private:
    // Looks the name up only when failures are scripted: a benchmark times
    // the calls passed on to a real client through here.
    void failIfScripted(int dispId) const {
        if (m_client->failures.isEmpty())
            return;
        if (const auto f = m_client->failures.constFind(operationName(dispId)); f != m_client->failures.constEnd())
            throw host::HostError(f.value(), QStringLiteral("refused"));
    }

    std::shared_ptr<FakeClient> m_client;
    std::unique_ptr<host::Automation> m_real;
};

// The factory KavoriObj takes: each object it makes works on client.
inline host::AutomationFactory fakeAutomation(std::shared_ptr<FakeClient> client) {
    return [client]() -> std::unique_ptr<host::Automation> { return std::make_unique<FakeAutomation>(client); };
}

} // namespace tolvane::test
