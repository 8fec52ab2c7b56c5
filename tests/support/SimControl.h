#pragma once
// Calls of kavori-sim's control interface (KAVORI.Control at /control, see
// kavori-sim --help) on the session bus, for tests and benchmarks.

#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace tolvane::test {

// One call, waited for up to timeoutMs; the reply or the error as it came.
QDBusMessage simControl(const QString& method, const QVariantList& args = {}, int timeoutMs = 10000);

// The stand-in's log of the calls it received ("Invoke 21 i:1 ..."); empty
// when it does not answer.
QStringList simCallLog();
void clearSimCallLog();

} // namespace tolvane::test
