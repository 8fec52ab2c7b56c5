/*
 * Reads a file only after trust::openFile accepts it, and reports why when it does not. Each
 * outcome of the open becomes an OwnFile state with a readable reason. refusalText adds a fix to
 * the refusal's reason for three kinds of distrust and otherwise uses trust's own explanation.
 * After the open, the code records whether the group or other users may read the file. It then
 * reads into a buffer one byte larger than the bound, so a file that fills that extra byte is
 * TooLarge. Both a too-large file and a read error leave the bytes empty.
 */
#include "OwnFile.h"

#include "Trust.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace irc {
namespace {

// Paths and strerror texts are in the local 8-bit encoding, so they are converted from it.
QString text(const std::string& s) { return QString::fromLocal8Bit(s.data(), qsizetype(s.size())); }

// trust's reason and fix; where chmod cannot fix it, what can.
QString refusalText(const trust::Refusal& r) {
    switch (r.why) {
    case trust::Distrust::OthersOwn:
        // Another user's entry has to go, as zeva-host says of its own.
        return text(r.reason()) +
               (r.what == trust::Wanted::File
                    ? QStringLiteral("; fix: have root move it away, then put a file of your own there")
                    : QStringLiteral("; fix: have root move it away, then make your own with mkdir -m 700 %1, or "
                                     "point XDG_CONFIG_HOME or --config elsewhere")
                          .arg(text(r.path)));
    case trust::Distrust::Link:
        return text(r.reason()) +
               QStringLiteral("; fix: put a regular file of your own there, or name the file itself (--config)");
    case trust::Distrust::NotFile:
        return text(r.reason()) + QStringLiteral("; fix: put a regular file of your own there");
    default: return text(r.explain());
    }
}

} // namespace

OwnFile readOwnFile(const QString& path, qint64 maxBytes) {
    OwnFile out;
    const trust::Fd file = trust::openFile(QFile::encodeName(path).toStdString());
    switch (file.state()) {
    case trust::Fd::State::Open: break;
    case trust::Fd::State::Missing:
        out.state = OwnFile::State::Missing;
        // The Missing state carries no error number, so the text is always the one for ENOENT.
        out.problem = QString::fromLocal8Bit(std::strerror(ENOENT));
        return out;
    case trust::Fd::State::Refused:
        out.state = OwnFile::State::Refused;
        out.problem = refusalText(file.refusal());
        return out;
    case trust::Fd::State::Failed:
        out.state = OwnFile::State::Failed;
        out.problem = QString::fromLocal8Bit(std::strerror(file.error()));
        return out;
    }
    struct stat st {};
    // If fstat fails, othersRead stays false.
    if (::fstat(file.fd(), &st) == 0)
        out.othersRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    // One byte past the bound tells a file that is too large, whatever its
    // size said when it was opened.
    out.bytes.resize(qsizetype(maxBytes) + 1);
    qsizetype have = 0;
    // For example, with maxBytes 100 the buffer holds 101 bytes. A 150-byte file stops the loop at
    // 101, so it is TooLarge. A 100-byte file reads 100, then read returns 0, and it is Read.
    while (have < out.bytes.size()) {
        const ssize_t n = ::read(file.fd(), out.bytes.data() + have, std::size_t(out.bytes.size() - have));
        // A read cut short by a signal is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.state = OwnFile::State::Failed;
            out.problem = QString::fromLocal8Bit(std::strerror(errno));
            out.bytes.clear();
            return out;
        }
        if (n == 0)
            break;
        have += n;
    }
    // This drops the unused tail, so bytes holds exactly what was read.
    out.bytes.truncate(have);
    if (have > maxBytes) {
        out.state = OwnFile::State::TooLarge;
        out.problem = QStringLiteral("it is larger than %1 bytes").arg(maxBytes);
        out.bytes.clear();
        return out;
    }
    out.state = OwnFile::State::Read;
    return out;
}

} // namespace irc
