#pragma once
// The trust rule of trust/Trust.h for the Qt programs: paths and texts as
// QString, and the reasons in Japanese for the window. The rule itself lives
// only there.

#include "Trust.h"

#include <QByteArray>
#include <QString>

namespace base {

using FileOwner = trust::Owner;
using Distrust = trust::Distrust;
using Wanted = trust::Wanted;

// Why a folder or file was refused, with what the user needs to fix it.
struct Refusal {
    Distrust why = Distrust::None;
    Wanted what = Wanted::File;
    QString path; // the folder or file that failed the rule
    uint mode = 0;
    uint uid = 0;
    uint gid = 0;

    Refusal() = default;
    explicit Refusal(const trust::Refusal& r);

    explicit operator bool() const { return why != Distrust::None; }
    // "the folder /x can be written by other users (mode 0777)".
    QString reason() const;
    // The same in Japanese, for the window.
    QString reasonJa() const;
    // A command that fixes it ("chmod go-w /x"), or empty text.
    QString fix() const;
    // The reason and the fix in one phrase, for a line of its own.
    QString explain() const;
    QString explainJa() const;

private:
    trust::Refusal plain() const;
};

// An open descriptor of a checked folder or file, closed with this object.
class TrustedFd {
public:
    using State = trust::Fd::State;

    TrustedFd() = default;
    explicit TrustedFd(trust::Fd fd) : m_fd(std::move(fd)), m_refusal(m_fd.refusal()) {}

    State state() const { return m_fd.state(); }
    bool isOpen() const { return m_fd.isOpen(); }
    int fd() const { return m_fd.fd(); }
    const Refusal& refusal() const { return m_refusal; }
    int error() const { return m_fd.error(); } // errno of a failure
    const trust::Fd& plain() const { return m_fd; }

private:
    trust::Fd m_fd;
    Refusal m_refusal;
};

// Opens a folder and checks it and every folder above it.
TrustedFd OpenTrustedFolder(const QString& path, const FileOwner& owner = FileOwner::current());

// Opens the entry `name` of a checked folder for reading: Missing when there
// is no such entry (whatever the folder), Refused when the folder or the
// entry fails the rule.
TrustedFd OpenTrustedFile(const TrustedFd& folder, const QString& name, const FileOwner& owner = FileOwner::current());

// Both steps for a path.
TrustedFd OpenTrustedFile(const QString& path, const FileOwner& owner = FileOwner::current());

// The rest of the file; false on a read error.
bool ReadAll(int fd, QByteArray* out);

} // namespace base
