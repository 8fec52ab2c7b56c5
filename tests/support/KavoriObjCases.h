#pragma once
// What the tests of KavoriObj share, in process and over the bus: the
// outcome of a call as typed values, its signals by name, and the case of
// one method with the client calls it makes.

#include "FakeAutomation.h"
#include "KavoriObj.h"
#include "CaseName.h"

#include <QMetaMethod>

#include <functional>
#include <ostream>

namespace host::test {

using tolvane::test::PrintTo;

// The outcome of a call: the typed values it produced, or the error name.
inline QStringList outcome(const std::function<QVariantList()>& run) {
    try {
        QStringList out;
        for (const QVariant& v : run())
            out << tolvane::test::typed(v);
        return out;
    } catch (const HostError& e) {
        return {e.name()};
    }
}

inline QStringList typedArgs(const QList<QVariant>& args) {
    QStringList out;
    for (const QVariant& v : args)
        out << tolvane::test::typed(v);
    return out;
}

// KavoriObj's signal of this name, for QSignalSpy.
inline QMetaMethod signalNamed(const char* name) {
    const QMetaObject& mo = KavoriObj::staticMetaObject;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i)
        if (mo.method(i).methodType() == QMetaMethod::Signal && mo.method(i).name() == name)
            return mo.method(i);
    return {};
}

// One method: what it runs, the client calls the client receives in order
// (by operation name) and what the method gives back (result first, then
// out arguments).
struct CallCase {
    const char* name;
    std::function<QVariantList(KavoriObj&)> run;
    QStringList calls;
    QStringList result;
};

} // namespace host::test
