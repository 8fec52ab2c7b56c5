#pragma once
// An in-process client behind the automation interface that records every
// call with the exact types of its arguments ("21 i:3 s:#c s:hi",
// "put 6 b:true") and answers from tables the test fills in.

#include "Automation.h"

#include <QHash>
#include <QStringList>

#include <functional>
#include <memory>

namespace host::test {

// Type letter and value of an automation value, as on the D-Bus wire.
inline QString typed(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::QString: return QLatin1String("s:") + v.toString();
    case QMetaType::Short: return QStringLiteral("n:%1").arg(v.value<short>());
    case QMetaType::Int: return QStringLiteral("i:%1").arg(v.toInt());
    case QMetaType::Bool: return v.toBool() ? QStringLiteral("b:true") : QStringLiteral("b:false");
    default: return QStringLiteral("?%1:%2").arg(QLatin1String(v.metaType().name() ? v.metaType().name() : "invalid"),
                                                  v.toString());
    }
}

struct ClientState {
    QStringList calls;
    // Server numbers answered by operation 9; unknown names get 0.
    QHash<QString, QVariant> servers;
    // Result per operation; operations not listed answer int 1.
    QHash<int, QVariant> results;
    // What the client writes back, per operation: (argument index, value).
    QHash<int, QList<QPair<int, QVariant>>> writes;
    // Operations (or puts, as -dispId) that fail with this error name.
    QHash<int, QString> failures;
    AutomationSink* sink = nullptr;
    bool released = false;
};

class RecordingAutomation : public Automation {
public:
    explicit RecordingAutomation(std::shared_ptr<ClientState> state) : m_state(std::move(state)) {}
    ~RecordingAutomation() override { m_state->released = true; }

    QVariant invoke(int dispId, QVariantList& args) override {
        QString line = QString::number(dispId);
        for (const QVariant& v : args)
            line += QLatin1Char(' ') + typed(v);
        m_state->calls << line;
        if (auto f = m_state->failures.constFind(dispId); f != m_state->failures.constEnd())
            throw HostError(f.value(), QStringLiteral("refused"));
        for (const auto& [index, value] : m_state->writes.value(dispId))
            if (index < args.size())
                args[index] = value;
        if (dispId == 9)
            return m_state->servers.value(args.value(0).toString(), QVariant::fromValue<qint32>(0));
        return m_state->results.value(dispId, QVariant::fromValue<qint32>(1));
    }

    void put(int dispId, const QVariant& value) override {
        m_state->calls << QStringLiteral("put %1 %2").arg(dispId).arg(typed(value));
        if (auto f = m_state->failures.constFind(-dispId); f != m_state->failures.constEnd())
            throw HostError(f.value(), QStringLiteral("refused"));
    }

    void setSink(AutomationSink* sink) override { m_state->sink = sink; }

private:
    std::shared_ptr<ClientState> m_state;
};

inline AutomationFactory recordingFactory(std::shared_ptr<ClientState> state) {
    return [state]() -> std::unique_ptr<Automation> { return std::make_unique<RecordingAutomation>(state); };
}

} // namespace host::test
