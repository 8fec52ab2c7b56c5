// The ownership check of the files the program trusts, on real files made
// with the modes and owners of each case (the suite runs as root, so it can
// hand files to any user).

#include "TrustedFiles.h"

#include "CaseName.h"
#include "OtherUser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "PosixAcl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using base::Distrust;
using base::TrustedFd;
using tolvane::test::PrintTo;

// Any uid can be given to chown as root, so these need not be real accounts.
constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;
// Group write is accepted only with kOwnGroup, and only in rows that mark it as the user's private
// group.
constexpr gid_t kOwnGroup = 1000;
constexpr gid_t kSharedGroup = 100;

// The kind of entry make() creates at the case's path.
enum class Make { File, Folder, Link, Fifo };

struct TrustCase {
    const char* name;
    Make make;
    // Not applied to links: make() returns for a link before its chmod.
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool privateGroup; // the user's primary group is private to it
    bool namedUserAcl; // an ACL entry gives another user write access
    // None means the open must succeed; any other value is the refusal expected, either for the
    // entry or for its folder.
    Distrust expected;
};

// clang-format off
const TrustCase kCases[] = {
    {"FileOfTheUser",                     Make::File,   0644, kUser,  kOwnGroup,    true,  false, Distrust::None},
    {"FileOfRoot",                        Make::File,   0644, 0,      0,            true,  false, Distrust::None},
    {"FileOfAnotherUser",                 Make::File,   0644, kOther, kOwnGroup,    true,  false, Distrust::OthersOwn},
    {"FileWorldWritable",                 Make::File,   0666, kUser,  kOwnGroup,    true,  false, Distrust::OthersWrite},
    {"FileOfRootWorldWritable",           Make::File,   0646, 0,      0,            true,  false, Distrust::OthersWrite},
    {"FileGroupWritableOwnGroup",         Make::File,   0664, kUser,  kOwnGroup,    true,  false, Distrust::None},
    {"FileGroupWritableSharedGroup",      Make::File,   0664, kUser,  kSharedGroup, true,  false, Distrust::GroupWrite},
    {"FileGroupWritableNoPrivateGroup",   Make::File,   0664, kUser,  kOwnGroup,    false, false, Distrust::GroupWrite},
    {"FileGroupWritableOwnGroupButAcl",   Make::File,   0664, kUser,  kOwnGroup,    true,  true,  Distrust::GroupWrite},
    {"FileReadOnlyForAll",                Make::File,   0444, kUser,  kSharedGroup, true,  false, Distrust::None},
    {"LinkToAFileOfTheUser",              Make::Link,   0644, kUser,  kOwnGroup,    true,  false, Distrust::Link},
    {"Fifo",                              Make::Fifo,   0600, kUser,  kOwnGroup,    true,  false, Distrust::NotFile},
    {"FolderWhereAFileIsWanted",          Make::Folder, 0755, kUser,  kOwnGroup,    true,  false, Distrust::NotFile},
};

// The folder itself, wanted as a folder.
const TrustCase kFolderCases[] = {
    {"PrivateFolderOfTheUser",            Make::Folder, 0700, kUser,  kOwnGroup,    true,  false, Distrust::None},
    {"SystemInstallOfRoot",               Make::Folder, 0755, 0,      0,            true,  false, Distrust::None},
    {"FolderWorldWritable",               Make::Folder, 0777, kUser,  kOwnGroup,    true,  false, Distrust::OthersWrite},
    {"StickyLikeTmp",                     Make::Folder, 01777, 0,     0,            true,  false, Distrust::OthersWrite},
    {"FolderOfAnotherUser",               Make::Folder, 0755, kOther, kOther,       true,  false, Distrust::OthersOwn},
    {"FolderGroupWritableOwnGroup",       Make::Folder, 0775, kUser,  kOwnGroup,    true,  false, Distrust::None},
    {"FolderGroupWritableSharedGroup",    Make::Folder, 0775, kUser,  kSharedGroup, true,  false, Distrust::GroupWrite},
    {"FolderOfRootGroupWritableShared",   Make::Folder, 0775, 0,      kSharedGroup, true,  false, Distrust::GroupWrite},
    {"FileWhereAFolderIsWanted",          Make::File,   0644, kUser,  kOwnGroup,    true,  false, Distrust::NotFolder},
};
// clang-format on

class TrustTest : public testing::TestWithParam<TrustCase> {
protected:
    // Runs before each case and skips it unless the process can act as another user, because chown
    // to other uids would fail.
    void SetUp() override {
        if (!tolvane::test::canActAsNobody())
            GTEST_SKIP() << "handing files to other users needs root";
        ASSERT_TRUE(m_dir.isValid());
    }

    // Makes the case's entry; false (with the test skipped) where the file
    // system cannot hold what the case needs.
    bool make(const TrustCase& c, const QString& path) {
        const QByteArray p = QFile::encodeName(path);
        switch (c.make) {
        case Make::File: {
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("content\n");
            break;
        }
        case Make::Folder: EXPECT_TRUE(QDir().mkdir(path)); break;
        case Make::Fifo: EXPECT_EQ(::mkfifo(p.constData(), 0600), 0); break;
        // The target is made and chowned as the case says, and then the link itself is chowned
        // with lchown. Returning here skips chmod and the ACL, since both would act on the target
        // through the link.
        case Make::Link: {
            const QString target = m_dir.filePath(QStringLiteral("target"));
            QFile f(target);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            EXPECT_EQ(::chown(QFile::encodeName(target).constData(), c.uid, c.gid), 0);
            EXPECT_TRUE(QFile::link(target, path));
            EXPECT_EQ(::lchown(p.constData(), c.uid, c.gid), 0);
            return true;
        }
        }
        // chown comes before chmod, because changing the owner can clear set-id bits that the mode
        // sets.
        EXPECT_EQ(::chown(p.constData(), c.uid, c.gid), 0);
        EXPECT_EQ(::chmod(p.constData(), c.mode), 0);
        // When the ACL cannot be added, make() returns false so the caller skips the case rather
        // than judging it without the ACL it needs.
        if (c.namedUserAcl && !tolvane::test::addNamedUserAcl(p.constData(), kOther)) {
            m_skipped = true;
            return false;
        }
        return true;
    }

    // The owner the check compares against: always uid kUser, with kOwnGroup as its private group
    // only when the row asks. That is why FileGroupWritableNoPrivateGroup counts group write as
    // untrusted.
    base::FileOwner owner(const TrustCase& c) const {
        base::FileOwner o;
        o.uid = kUser;
        if (c.privateGroup)
            o.privateGroup = kOwnGroup;
        return o;
    }

    QTemporaryDir m_dir; // root's, 0700: trusted for any user
    // Set when make() gives up on a case for lack of ACL support.
    bool m_skipped = false;
};

TEST_P(TrustTest, FileInATrustedFolder) {
    const TrustCase& c = GetParam();
    // Each instance gets a fresh fixture and temporary folder, so the fixed name never collides.
    const QString path = m_dir.filePath(QStringLiteral("entry"));
    if (!make(c, path))
        GTEST_SKIP() << "no ACLs on this file system";
    // Reaching a FIFO's open must not hang the check: the test would time out.
    const TrustedFd fd = base::OpenTrustedFile(path, owner(c));
    if (c.expected == Distrust::None) {
        // On failure the refusal's reason is printed, to show why the file was not opened.
        EXPECT_EQ(fd.state(), TrustedFd::State::Open) << fd.refusal().reason().toStdString();
        EXPECT_GE(fd.fd(), 0);
        QByteArray bytes;
        // Reading through the returned descriptor shows that it is the file that was written.
        EXPECT_TRUE(base::ReadAll(fd.fd(), &bytes));
        EXPECT_EQ(bytes, "content\n");
    } else {
        // ASSERT, because the checks below read the refusal and tell nothing about an open
        // descriptor.
        ASSERT_EQ(fd.state(), TrustedFd::State::Refused);
        EXPECT_EQ(fd.refusal().why, c.expected);
        // The refusal names the entry itself, since the root-owned folder around it passes.
        EXPECT_EQ(fd.refusal().path, path);
        EXPECT_LT(fd.fd(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, TrustTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Same fixture and make() as TrustTest, but fed with kFolderCases and opening the entry as a
// folder.
class FolderTrustTest : public TrustTest {};

TEST_P(FolderTrustTest, TheFolderItself) {
    const TrustCase& c = GetParam();
    const QString path = m_dir.filePath(QStringLiteral("folder"));
    if (!make(c, path))
        GTEST_SKIP() << "no ACLs on this file system";
    const TrustedFd folder = base::OpenTrustedFolder(path, owner(c));
    // In the table only FileWhereAFolderIsWanted takes this branch, refused as NotFolder.
    if (c.make != Make::Folder) {
        // Refused for what it is, never opened as a folder.
        EXPECT_EQ(folder.state(), TrustedFd::State::Refused);
        EXPECT_EQ(folder.refusal().why, c.expected);
        EXPECT_LT(folder.fd(), 0);
        return;
    }
    // The refusal's why is compared even when the folder opens, so it must be None when nothing is
    // wrong.
    EXPECT_EQ(folder.refusal().why, c.expected) << folder.refusal().reason().toStdString();
    EXPECT_EQ(folder.isOpen(), c.expected == Distrust::None);

    // A file of the user in it shares the folder's verdict; a name that is
    // not there is missing, whatever the folder.
    const QString file = path + QStringLiteral("/member.txt");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // Owned by kUser in kOwnGroup, the file would pass on its own, so its verdict comes from the
    // folder alone.
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), kUser, kOwnGroup), 0);
    const TrustedFd inside = base::OpenTrustedFile(file, owner(c));
    EXPECT_EQ(inside.refusal().why, c.expected);
    if (c.expected != Distrust::None) {
        EXPECT_EQ(inside.refusal().path, path) << "the folder is what failed";
    }
    EXPECT_EQ(base::OpenTrustedFile(path + QStringLiteral("/absent"), owner(c)).state(), TrustedFd::State::Missing);
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderTrustTest, testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The file is written by uid 65534 into a 0777 folder, so both the folder and the owner are wrong.
// The first refusal names the folder, which shows the folder is judged before the file.
TEST(TrustedFilesTest, AFilePlantedByAnotherUserInAWorldWritableFolder) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    const QString planted = dir.filePath(QStringLiteral("member.txt"));
    ASSERT_EQ(tolvane::test::asNobody(QStringLiteral("echo 'mallory,*' > ") + tolvane::test::shellWord(planted)), 0);

    const TrustedFd fd = base::OpenTrustedFile(planted);
    ASSERT_EQ(fd.state(), TrustedFd::State::Refused);
    const base::Refusal& r = fd.refusal();
    EXPECT_EQ(r.why, Distrust::OthersWrite);
    EXPECT_EQ(r.what, base::Wanted::Folder);
    EXPECT_EQ(r.path, dir.path());
    // reason, explain and explainJa are compared word for word, with the mode printed in octal;
    // explain is the reason with the chmod fix appended.
    EXPECT_EQ(r.reason(), QStringLiteral("the folder %1 can be written by other users (mode 0777)").arg(dir.path()));
    EXPECT_EQ(r.explain(), r.reason() + QStringLiteral("; fix: chmod go-w ") + dir.path());
    EXPECT_EQ(r.explainJa(),
              QStringLiteral("フォルダ %1 は他のユーザーも書き込めます (モード 0777)。chmod go-w %1 で直せます")
                  .arg(dir.path()));

    // The same file once the folder is fixed: still refused, for its owner.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    // With the folder at 0755 the file itself is judged. Owned by nobody, it fails with OthersOwn,
    // and fix() is empty because no chmod can repair another user's ownership.
    const TrustedFd again = base::OpenTrustedFile(planted);
    ASSERT_EQ(again.state(), TrustedFd::State::Refused);
    EXPECT_EQ(again.refusal().why, Distrust::OthersOwn);
    EXPECT_EQ(again.refusal().path, planted);
    EXPECT_TRUE(again.refusal().reason().contains(QStringLiteral("nobody, uid 65534")))
        << again.refusal().reason().toStdString();
    EXPECT_TRUE(again.refusal().fix().isEmpty());
}

// FileOwner::current must use the effective uid; when run as root, gid 0 must be found as root's
// private group.
TEST(TrustedFilesTest, TheCurrentUserAndItsPrivateGroup) {
    const base::FileOwner me = base::FileOwner::current();
    EXPECT_EQ(me.uid, ::geteuid());
    if (::geteuid() == 0) {
        // Debian's root group is named after root and lists nobody.
        ASSERT_TRUE(me.privateGroup.has_value());
        EXPECT_EQ(*me.privateGroup, gid_t(0));
    }
}

} // namespace
