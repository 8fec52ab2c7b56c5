#pragma once
// The files kavori-irc takes its orders from: the settings file and the TLS
// files it names. Whoever can change one of them chooses the server, the
// nick and what is sent, so each is read through trust's rule (the user's
// or root's, nobody else may write to it or to a folder above it, a regular
// file reached without a link at its end, never blocking on a FIFO), and
// never more than a bounded number of bytes of it.

#include <QByteArray>
#include <QString>

namespace irc {

struct OwnFile {
    enum class State { Read, Missing, Refused, Failed, TooLarge };
    State state = State::Failed;
    QByteArray bytes;
    // Why it was not read, and how to fix that; empty when read.
    QString problem;
    // The group or other users may read it (a secret in it is not secret).
    bool othersRead = false;

    bool isRead() const { return state == State::Read; }
};

// Reads at most maxBytes of path; a longer file is TooLarge, read no
// further (a link to /dev/zero is refused before a byte is read).
OwnFile readOwnFile(const QString& path, qint64 maxBytes);

} // namespace irc
