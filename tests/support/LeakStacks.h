#pragma once
// Full leak stacks for a program run on a real display (X11 or Wayland).
//
// LeakSanitizer keeps the stack of each allocation as it is made, by
// default by following frame pointers. Debian builds its libraries without
// them, so a leak made inside Qt's platform plugin, a graphics driver or
// libwayland gets a stack that stops after its first frame, or names only
// "<unknown module>" when that module was unloaded before the check, and no
// suppression (tests/lsan.supp) can match it. Unwinding from the unwind
// tables always reaches the frames the suppressions name, but costs time on
// every allocation: only the programs that load those libraries get it, the
// tests themselves keep the fast unwinder. A plain build ignores the option.

#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tolvane::test {

// Whether ASAN_OPTIONS switches the leak check off (its last detect_leaks).
inline bool leakCheckOff(const QProcessEnvironment& env) {
    bool off = false;
    for (const QString& option : env.value("ASAN_OPTIONS").split(':', Qt::SkipEmptyParts))
        if (option.startsWith("detect_leaks="))
            off = option == "detect_leaks=0";
    return off;
}

// Adds full unwinding to LSAN_OPTIONS, unless the leak check is off.
inline void withFullLeakStacks(QProcessEnvironment& env) {
    if (leakCheckOff(env))
        return;
    const QString lsan = env.value("LSAN_OPTIONS");
    env.insert("LSAN_OPTIONS", (lsan.isEmpty() ? QString() : lsan + ":") + "fast_unwind_on_malloc=0");
}

// A program run as another user must read the suppressions file too, and
// the checkout may lie where that user cannot reach (root's 0700 home): the
// file is copied into folder, which that user reaches, and named there.
inline void withSuppressionsIn(QProcessEnvironment& env, const QString& folder) {
    QStringList options = env.value("LSAN_OPTIONS").split(':', Qt::SkipEmptyParts);
    for (QString& option : options) {
        if (!option.startsWith("suppressions="))
            continue;
        const QString copy = folder + "/lsan.supp";
        QFile::remove(copy);
        if (QFile::copy(option.mid(int(qstrlen("suppressions="))), copy)) {
            QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
            option = "suppressions=" + copy;
        }
    }
    if (!options.isEmpty())
        env.insert("LSAN_OPTIONS", options.join(':'));
}

} // namespace tolvane::test
