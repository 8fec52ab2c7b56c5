#include "VAzivPresence.h"

#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

namespace app {

VAzivPresence::VAzivPresence(std::string markerName) : m_name(std::move(markerName)) {
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watchFolder();
}

void VAzivPresence::watchFolder() {
    if (m_inotify < 0 || m_watching)
        return;
    // The folder, not the file: the file may come only with VAziv's first
    // start, the private folder (without XDG_RUNTIME_DIR) with the first
    // marker. Only names are read from it; the marker test judges the file.
    const std::string folder = marker::markerFolder();
    m_watching = ::inotify_add_watch(m_inotify, folder.c_str(), IN_OPEN | IN_CLOSE | IN_ONLYDIR | IN_DONT_FOLLOW) >= 0;
}

VAzivPresence::~VAzivPresence() {
    if (m_inotify >= 0)
        ::close(m_inotify);
}

bool VAzivPresence::markerTouched() {
    if (!m_watching)
        return false;
    const std::string file = m_name + ".lock";
    bool touched = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->mask & IN_Q_OVERFLOW)
                touched = true;
            else if (e->len > 0 && std::strcmp(e->name, file.c_str()) == 0)
                touched = true;
            at += ssize_t(sizeof(inotify_event)) + e->len;
        }
    }
    return touched;
}

VAzivPresence::Change VAzivPresence::tick() {
    // The marker test itself opens the file when it was not held: those
    // events are this tick's own and are read away with the others.
    const bool running = m_tester.exists(m_name);
    watchFolder();
    const bool touched = markerTouched();
    const bool first = !m_known;
    m_known = true;
    const bool was = m_running;
    m_running = running;
    if (!running) {
        m_holder = 0;
        return first || was ? Change::Gone : Change::None;
    }
    if (first || !was) {
        m_holder = MarkerHolderPid(marker::markerPath(m_name));
        return Change::Appeared;
    }
    if (!touched)
        return Change::None;
    const pid_t holder = MarkerHolderPid(marker::markerPath(m_name));
    const bool restarted = holder != 0 && m_holder != 0 && holder != m_holder;
    if (holder != 0)
        m_holder = holder;
    return restarted ? Change::Restarted : Change::None;
}

pid_t HolderPidInLocks(const QString& locks, dev_t dev, ino_t ino) {
    // "1: FLOCK  ADVISORY  WRITE 3303 fd:01:1575839 0 EOF"; waiting locks
    // carry "->" and hold nothing.
    const QString where = QStringLiteral("%1:%2:%3")
                              .arg(major(dev), 2, 16, QLatin1Char('0'))
                              .arg(minor(dev), 2, 16, QLatin1Char('0'))
                              .arg(qulonglong(ino));
    for (const QString& line : locks.split(QLatin1Char('\n'))) {
        const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (f.size() < 6 || f[1] != QLatin1String("FLOCK") || f[3] != QLatin1String("WRITE"))
            continue;
        if (f[5].compare(where, Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const long pid = f[4].toLong(&ok);
            return ok && pid > 0 ? pid_t(pid) : 0;
        }
    }
    return 0;
}

pid_t MarkerHolderPid(const std::string& markerPath) {
    struct stat st {};
    if (::lstat(markerPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
        return 0;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    // Bounded: a system with that many locks says nothing of ours.
    return HolderPidInLocks(QString::fromLatin1(locks.read(1 << 20)), st.st_dev, st.st_ino);
}

} // namespace app
