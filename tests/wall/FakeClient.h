#pragma once
// An in-process IRC client behind the automation interface: server settings
// with nicks and channel lists, a log of every call, and failures on demand.
// Events are raised through raise*(), as the client would.

#include "Automation.h"

#include <QMap>
#include <QSet>
#include <QStringList>
#include <memory>

namespace wall::test {

struct FakeServer {
    QString name;
    QString nick;
    QStringList channels; // as listed, "*Console*" included when wanted
};

class FakeClient : public host::Automation {
public:
    QList<FakeServer> servers;
    QSet<int> failingOps;      // these operations throw HostError
    QStringList* log = nullptr; // shared with other fakes to check order

    QVariant invoke(int dispId, QVariantList& args) override {
        record(QStringLiteral("op%1(%2)").arg(dispId).arg(describe(args)));
        if (failingOps.contains(dispId))
            throw host::HostError(QStringLiteral("KAVORI.Error.Failed"), QStringLiteral("refused"));
        switch (dispId) {
        case 9: {
            for (int i = 0; i < servers.size(); ++i)
                if (servers[i].name == args.value(0).toString())
                    return qint32(i + 1);
            return qint32(0);
        }
        case 26: {
            QStringList names;
            for (const auto& s : servers)
                names << s.name;
            args[0] = names.join(' ');
            args[1] = qint32(names.size());
            return qint32(-1);
        }
        case 27: {
            const int n = args.value(0).toInt();
            if (n < 1 || n > servers.size())
                return qint32(0);
            args[1] = servers[n - 1].channels.join(' ');
            args[2] = qint32(servers[n - 1].channels.size());
            return qint32(-1);
        }
        case 17: {
            const int n = args.value(0).toInt();
            if (n >= 1 && n <= servers.size() && args.value(1).toString() == QStringLiteral("$initnick"))
                args[2] = servers[n - 1].nick;
            return qint32(1);
        }
        default:
            return qint32(1);
        }
    }
    void put(int dispId, const QVariant& value) override {
        record(QStringLiteral("put%1(%2)").arg(dispId).arg(value.toString()));
    }
    void setSink(host::AutomationSink* sink) override { m_sink = sink; }

    host::AutomationSink* sink() const { return m_sink; }
    // Calls other than the lists and the lookup, which every refresh makes.
    QStringList actions() const {
        QStringList out;
        for (const QString& l : m_calls)
            if (!l.startsWith("op26") && !l.startsWith("op27") && !l.startsWith("op9("))
                out << l;
        return out;
    }
    QStringList calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }

private:
    static QString describe(const QVariantList& args) {
        QStringList parts;
        for (const QVariant& v : args)
            parts << v.toString();
        return parts.join(',');
    }
    void record(const QString& line) {
        m_calls << line;
        if (log)
            *log << line;
    }

    host::AutomationSink* m_sink = nullptr;
    QStringList m_calls;
};

// Builds a KavoriObj whose object is a FakeClient the test keeps hold of.
inline host::AutomationFactory fakeFactory(FakeClient*& out) {
    return [&out]() {
        auto c = std::make_unique<FakeClient>();
        out = c.get();
        return std::unique_ptr<host::Automation>(std::move(c));
    };
}

} // namespace wall::test
