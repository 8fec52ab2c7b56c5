#pragma once
// What the end-to-end tests do around the program they run: a folder of its
// own holding a copy of it, the IRC stand-in's call log as one text, and the
// relay connected to every script as a person connects it.

#include "SimControl.h"
#include "SimProcess.h"
#include "XSession.h"

#include <QFile>
#include <QString>
#include <QTest>

namespace tolvane::test {

inline QString callLog() { return simCallLog().join('\n'); }

// Copies a program (or libpellum.so) of the build into dir, runnable.
inline bool copyInto(const QString& dir, const QString& program) {
    const QString to = dir + "/" + program;
    return QFile::copy(binPath(program), to) &&
           QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
}

// Command1 (input line -> open -> channel list -> Command1), 接続 in the
// dialog with its default choice (every KTW2 script), then OK on the
// message. False when a window did not come or go in time.
inline bool connectRelayToEveryScript(const XSession& x, qulonglong window) {
    QTest::qWait(1500); // Command1 is enabled at the next tick that sees VAziv
    x.run("xdotool", {"windowfocus", "--sync", QString::number(window)});
    x.run("xdotool", {"key", "--delay", "60", "Tab", "Tab", "Tab", "space"});
    qulonglong dialog = 0;
    if (!QTest::qWaitFor([&] { return (dialog = x.findWindow("^スクリプトへの接続$", true)) != 0; }, 15000))
        return false;
    x.run("xdotool", {"windowfocus", "--sync", QString::number(dialog)});
    x.run("xdotool", {"key", "Return"});
    qulonglong box = 0;
    if (!QTest::qWaitFor([&] { return (box = x.otherWindow("^Tolvane$", window)) != 0; }, 5000))
        return false;
    x.run("xdotool", {"windowfocus", "--sync", QString::number(box)});
    x.run("xdotool", {"key", "Return"});
    return QTest::qWaitFor([&] { return x.otherWindow("^Tolvane$", window) == 0; }, 5000);
}

} // namespace tolvane::test
