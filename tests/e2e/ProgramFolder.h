#pragma once
// What the end-to-end tests do around the program they run: a folder of its
// own holding a copy of it, and the IRC stand-in's call log as one text.

#include "SimControl.h"
#include "SimProcess.h"

#include <QFile>
#include <QString>

namespace tolvane::test {

inline QString callLog() { return simCallLog().join('\n'); }

// Copies a program (or libpellum.so) of the build into dir, runnable.
inline bool copyInto(const QString& dir, const QString& program) {
    const QString to = dir + "/" + program;
    return QFile::copy(binPath(program), to) && QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
}

} // namespace tolvane::test
