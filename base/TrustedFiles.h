#pragma once
// Files the program trusts enough to run or read: libpellum.so, member.txt,
// tolvane.ini, and the folder that holds them. Anyone who can change one of
// them can run code as the user, have their nick opped or redirect a save.
//
// The rule, for the folder and for the file (Judge):
// - it belongs to the user or to root;
// - nobody else may write to it: no write bit for others (a sticky folder
//   such as /tmp included), and no write bit for the group unless the group
//   is the user's own private group (named after the user, no other members,
//   no extended ACL that could name other users behind the group bits);
// - the folder is a folder; the file is a regular file, never followed
//   through a symbolic link.
// A folder of a system install (root's, not writable by the user) passes.
//
// Checks run on opened descriptors (fstat, openat relative to the checked
// folder, O_NOFOLLOW), so swapping a name between the check and the use
// gains nothing.

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace base {

// Whose files are trusted.
struct FileOwner {
    uid_t uid = 0;
    // The user's private group; none: any group write bit is refused.
    std::optional<gid_t> privateGroup;

    // The effective user, and its primary group when it is private to it.
    static FileOwner current();
};

enum class Distrust {
    None,
    NotFolder,   // a folder was wanted
    NotFile,     // a regular file was wanted
    Link,        // a symbolic link
    OthersOwn,   // belongs to another user
    OthersWrite, // others may write to it
    GroupWrite,  // a group shared with others may write to it
};

enum class Wanted { Folder, File };

// The rule on one file's status. extendedAcl: the file carries a POSIX
// access ACL beyond its mode bits.
Distrust Judge(const struct stat& st, Wanted wanted, const FileOwner& owner, bool extendedAcl);

// Why a folder or file was refused, with what the user needs to fix it.
struct Refusal {
    Distrust why = Distrust::None;
    Wanted what = Wanted::File;
    QString path; // the folder or file that failed the rule
    uint mode = 0;
    uint uid = 0;
    uint gid = 0;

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
};

// An open descriptor of a checked folder or file, closed with this object.
class TrustedFd {
public:
    enum class State { Open, Missing, Refused, Failed };

    TrustedFd() = default;
    ~TrustedFd();
    TrustedFd(TrustedFd&& other) noexcept;
    TrustedFd& operator=(TrustedFd&& other) noexcept;
    TrustedFd(const TrustedFd&) = delete;
    TrustedFd& operator=(const TrustedFd&) = delete;

    State state() const { return m_state; }
    bool isOpen() const { return m_state == State::Open; }
    int fd() const { return m_fd; }
    const Refusal& refusal() const { return m_refusal; }
    int error() const { return m_error; } // errno of a failure

    static TrustedFd opened(int fd);
    static TrustedFd missing();
    // A refused folder keeps its descriptor, so whether an entry exists in
    // it can still be told.
    static TrustedFd refused(Refusal r, int fd = -1);
    static TrustedFd failed(int error);

private:
    State m_state = State::Missing;
    int m_fd = -1;
    Refusal m_refusal;
    int m_error = 0;
};

// Opens a folder (links in its path followed) and checks it.
TrustedFd OpenTrustedFolder(const QString& path, const FileOwner& owner = FileOwner::current());

// Opens folderPath/name for reading through the checked folder: Missing
// when there is no such entry (whatever the folder), Refused when the
// folder or the entry fails the rule.
TrustedFd OpenTrustedFile(const TrustedFd& folder, const QString& folderPath, const QString& name,
                          const FileOwner& owner = FileOwner::current());

// Both steps for a path.
TrustedFd OpenTrustedFile(const QString& path, const FileOwner& owner = FileOwner::current());

// The rest of the file; false on a read error.
bool ReadAll(int fd, QByteArray* out);

} // namespace base
