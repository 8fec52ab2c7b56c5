// The trust rules on real entries: each row makes one folder chain with the
// owners and modes of its case and fails for that condition alone. The suite
// runs as root, so it can hand entries to other users; the owner judged is a
// made-up user 1000 whose private group is 1000.

#include "Trust.h"

#include "PosixAcl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using trust::Distrust;
using trust::Fd;
using trust::Wanted;

// The owner every chain case is judged for. Only the uid and the private group matter, so no
// account of that number has to exist.
constexpr uid_t kUser = 1000;
// The "other user" of the cases. The refusal test expects the text "nobody, uid 65534" for this
// uid, and the planted-link test expects the same uid from `setpriv --reuid=nobody`.
constexpr uid_t kOther = 65534;
// The group that `user()` names as private, so group write through it alone is not held against
// the owner.
constexpr gid_t kOwnGroup = 1000;
// A group not marked private for the owner, so group write through it must be refused as
// GroupWrite.
constexpr gid_t kSharedGroup = 100;

// Builds the judged owner with no account look-up. Passing false leaves `privateGroup` empty, and
// then any group write counts as distrust.
trust::Owner user(bool privateGroup = true) {
    trust::Owner o;
    o.uid = kUser;
    if (privateGroup)
        o.privateGroup = kOwnGroup;
    return o;
}

// Tests that hand entries to other users check this first and skip when it is false, because
// `lchown` to another uid needs root.
bool root() { return ::geteuid() == 0; }

// A scratch folder of root's (0755 under the sticky /tmp), removed after.
class Scratch {
public:
    // `mkdtemp` creates the folder with mode 0700. Widening it to 0755 lets the accounts that
    // tests switch to through `setpriv` reach entries below it, and a root-owned 0755 folder
    // raises no distrust of its own.
    Scratch() {
        char name[] = "/tmp/trust-test-XXXXXX";
        // `mkdtemp` writes the chosen name into `name` in place. On failure the path stays empty,
        // which the destructor uses as its sign to remove nothing.
        m_path = ::mkdtemp(name) ? name : "";
        ::chmod(m_path.c_str(), 0755);
    }
    // Removal goes through `rm -rf` so that folders holding other users' entries, links and fifos
    // go in one call. The single quotes keep the path a single shell word.
    ~Scratch() {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }
    // Joins with one slash, so `scratch / "a/b"` gives a nested path under the scratch folder.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The `ASSERT_*` macros here return only from this helper, not from the calling test. The closing
// `chmod` sets the exact mode, because `open` applies the umask, so 0644 under umask 077 would
// otherwise end up as 0600.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// `lchown` changes the entry itself and not what a link points to. `chmod` always follows links,
// so callers use this helper on plain entries only and call `lchown` on links directly.
void own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// ---------------------------------------------------------------------------
// The chain scratch/above/holder/file: one level at a time is given the
// case's owner, mode or kind; every other level is the user's, 0700 or 0600.

// Inner: the link that the level's link points at (its name plus ".inner").
enum class Level { Above, Holder, File, Inner };
// LinkThrough...: the user's link to a link (of the case's owner) to the folder.
enum class Kind { Plain, LinkOfUser, LinkOfOther, LinkThroughLinkOfUser, LinkThroughLinkOfOther, Fifo, Folder, File };

// One row of the chain table. `uid`, `gid`, `mode` and `acl` describe the single level being
// tested; every other level gets the user's ownership with mode 0700, or 0600 for the file.
struct ChainCase {
    const char* name;
    Level level;
    Kind kind;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    // When set, a named-user ACL entry for kOther is added to the level. The case is skipped if
    // the file system refuses it.
    bool acl;
    Distrust expected;
    // The level whose path the refusal must name. It differs from `level` when a link hands the
    // check on: with Inner the path is the level's name plus ".inner", and with File the refusal,
    // when there is one, falls on the file.
    Level refusedAt; // where the refusal points
};

// clang-format off
const ChainCase kChain[] = {
    // The file.
    {"file_of_the_user",                 Level::File,   Kind::Plain,       kUser,  kOwnGroup,    0600,  false, Distrust::None,        Level::File},
    {"file_of_root",                     Level::File,   Kind::Plain,       0,      0,            0644,  false, Distrust::None,        Level::File},
    {"file_of_another_user",             Level::File,   Kind::Plain,       kOther, kOwnGroup,    0600,  false, Distrust::OthersOwn,   Level::File},
    {"file_others_may_write_alone",      Level::File,   Kind::Plain,       kUser,  kOwnGroup,    0602,  false, Distrust::OthersWrite, Level::File},
    {"file_group_write_own_group",       Level::File,   Kind::Plain,       kUser,  kOwnGroup,    0620,  false, Distrust::None,        Level::File},
    {"file_group_write_shared_group",    Level::File,   Kind::Plain,       kUser,  kSharedGroup, 0620,  false, Distrust::GroupWrite,  Level::File},
    {"file_group_write_own_group_acl",   Level::File,   Kind::Plain,       kUser,  kOwnGroup,    0660,  true,  Distrust::GroupWrite,  Level::File},
    {"file_is_a_link_of_the_user",       Level::File,   Kind::LinkOfUser,  kUser,  kOwnGroup,    0600,  false, Distrust::Link,        Level::File},
    {"file_is_a_fifo",                   Level::File,   Kind::Fifo,        kUser,  kOwnGroup,    0600,  false, Distrust::NotFile,     Level::File},
    {"file_is_a_folder",                 Level::File,   Kind::Folder,      kUser,  kOwnGroup,    0700,  false, Distrust::NotFile,     Level::File},
    // The folder that holds it: a sticky bit does not make others' write harmless here.
    {"holder_of_another_user",           Level::Holder, Kind::Plain,       kOther, kOther,       0700,  false, Distrust::OthersOwn,   Level::Holder},
    {"holder_others_may_write_alone",    Level::Holder, Kind::Plain,       kUser,  kOwnGroup,    0703,  false, Distrust::OthersWrite, Level::Holder},
    {"holder_sticky_world_writable",     Level::Holder, Kind::Plain,       0,      0,            01777, false, Distrust::OthersWrite, Level::Holder},
    {"holder_group_write_shared_group",  Level::Holder, Kind::Plain,       kUser,  kSharedGroup, 0770,  false, Distrust::GroupWrite,  Level::Holder},
    {"holder_group_write_own_group",     Level::Holder, Kind::Plain,       kUser,  kOwnGroup,    0770,  false, Distrust::None,        Level::File},
    {"holder_group_write_own_group_acl", Level::Holder, Kind::Plain,       kUser,  kOwnGroup,    0770,  true,  Distrust::GroupWrite,  Level::Holder},
    {"holder_is_a_link_of_the_user",     Level::Holder, Kind::LinkOfUser,  kUser,  kOwnGroup,    0700,  false, Distrust::None,        Level::File},
    {"holder_is_a_link_of_another_user", Level::Holder, Kind::LinkOfOther, kOther, kOther,       0700,  false, Distrust::Link,        Level::Holder},
    {"holder_links_through_a_link_of_the_user",    Level::Holder, Kind::LinkThroughLinkOfUser,  kUser,  kOwnGroup, 0700, false, Distrust::None, Level::File},
    {"holder_links_through_a_link_of_another_user", Level::Holder, Kind::LinkThroughLinkOfOther, kOther, kOther,    0700, false, Distrust::Link, Level::Inner},
    {"holder_is_a_file",                 Level::Holder, Kind::File,        kUser,  kOwnGroup,    0600,  false, Distrust::NotFolder,   Level::Holder},
    // A folder further up: sticky makes others' write harmless, nothing else does.
    {"above_of_another_user",            Level::Above,  Kind::Plain,       kOther, kOther,       0755,  false, Distrust::OthersOwn,   Level::Above},
    {"above_of_another_user_sticky",     Level::Above,  Kind::Plain,       kOther, kOther,       01777, false, Distrust::OthersOwn,   Level::Above},
    {"above_others_may_write_alone",     Level::Above,  Kind::Plain,       kUser,  kOwnGroup,    0703,  false, Distrust::OthersWrite, Level::Above},
    {"above_sticky_of_root",             Level::Above,  Kind::Plain,       0,      0,            01777, false, Distrust::None,        Level::File},
    {"above_group_write_shared_group",   Level::Above,  Kind::Plain,       kUser,  kSharedGroup, 0770,  false, Distrust::GroupWrite,  Level::Above},
    {"above_is_a_link_of_the_user",      Level::Above,  Kind::LinkOfUser,  kUser,  kOwnGroup,    0700,  false, Distrust::None,        Level::File},
    {"above_links_through_a_link_of_the_user",     Level::Above,  Kind::LinkThroughLinkOfUser,  kUser,  kOwnGroup, 0700, false, Distrust::None, Level::File},
    {"above_links_through_a_link_of_another_user",  Level::Above,  Kind::LinkThroughLinkOfOther, kOther, kOther,    0700, false, Distrust::Link, Level::Inner},
    {"above_is_a_link_of_another_user",  Level::Above,  Kind::LinkOfOther, kOther, kOther,       0700,  false, Distrust::Link,        Level::Above},
};
// clang-format on

class ChainTest : public testing::TestWithParam<ChainCase> {};

// Makes `path` as the case's kind; a link points at a folder or file made
// beside it under another name, of the user's and trusted.
void make(const std::string& path, const ChainCase& c, bool isFile) {
    // Makes a plain entry of the kind the level needs: the file gets the text read back in the
    // passing cases, and any other level gets a folder.
    const auto plain = [&](const std::string& at) {
        if (isFile)
            writeText(at, "content\n", 0600);
        else
            ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    };
    // Only Plain, Fifo, Folder and File take the case's mode. A link level instead owns a trusted
    // ".real" target of the user's, so the only thing judged is who owns the link.
    switch (c.kind) {
    case Kind::Plain:
        plain(path);
        own(path, c.uid, c.gid, c.mode);
        // `GTEST_SKIP` here returns only from `make`. The test checks `IsSkipped()` before it
        // opens anything.
        if (c.acl && !tolvane::test::addNamedUserAcl(path.c_str(), kOther))
            GTEST_SKIP() << "no ACLs on this file system";
        break;
    case Kind::LinkOfUser:
    case Kind::LinkOfOther:
        // The target keeps the user's ownership and private mode, so any refusal can only come
        // from the link that leads to it.
        plain(path + ".real");
        own(path + ".real", kUser, kOwnGroup, isFile ? 0600 : 0700);
        ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
        // Ownership of a symbolic link itself can only be set with `lchown`. This ownership is
        // what decides Link versus None for the case.
        ASSERT_EQ(::lchown(path.c_str(), c.uid, c.gid), 0);
        break;
    case Kind::LinkThroughLinkOfUser:
    case Kind::LinkThroughLinkOfOther:
        plain(path + ".real");
        own(path + ".real", kUser, kOwnGroup, isFile ? 0600 : 0700);
        // The inner link is the one that carries the case's owner. The outer link, made next,
        // always belongs to the user.
        ASSERT_EQ(::symlink((path + ".real").c_str(), (path + ".inner").c_str()), 0);
        ASSERT_EQ(::lchown((path + ".inner").c_str(), c.uid, c.gid), 0);
        // Relative: the user's link leads on through the inner one.
        ASSERT_EQ(::symlink((path.substr(path.rfind('/') + 1) + ".inner").c_str(), path.c_str()), 0);
        ASSERT_EQ(::lchown(path.c_str(), kUser, kOwnGroup), 0);
        break;
    case Kind::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0);
        own(path, c.uid, c.gid, c.mode);
        break;
    case Kind::Folder:
        ASSERT_EQ(::mkdir(path.c_str(), c.mode), 0);
        own(path, c.uid, c.gid, c.mode);
        break;
    case Kind::File:
        writeText(path, "x", c.mode);
        own(path, c.uid, c.gid, c.mode);
        break;
    }
}

// Builds scratch/above/holder/file with only one level changed, opens the file as `user()`, and
// checks either that the content reads back or that the refusal's kind, path, reason and
// descriptor are all as the row says.
TEST_P(ChainTest, EachConditionAlone) {
    const ChainCase& c = GetParam();
    if (!root())
        GTEST_SKIP() << "handing entries to other users needs root";
    Scratch scratch;
    const std::string above = scratch / "above";
    const std::string holder = above + "/holder";
    const std::string file = holder + "/file";
    // The level under test comes from `make`. Otherwise "above" is a plain folder of the user's,
    // mode 0700.
    if (c.level == Level::Above)
        make(above, c, false);
    else {
        ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
        own(above, kUser, kOwnGroup, 0700);
    }
    // When the holder is a regular file (row "holder_is_a_file"), nothing can be made beneath it,
    // so the file step below is skipped for that kind.
    if (c.level == Level::Holder)
        make(holder, c, false);
    else if (c.kind != Kind::File || c.level != Level::Holder) {
        ASSERT_EQ(::mkdir(holder.c_str(), 0700), 0);
        own(holder, kUser, kOwnGroup, 0700);
    }
    // Only Kind::File keeps the file from being made here, and it appears only at the Holder
    // level, where no folder exists to hold the file.
    if (c.level == Level::File)
        make(file, c, true);
    else if (c.kind != Kind::File) {
        writeText(file, "content\n", 0600);
        own(file, kUser, kOwnGroup, 0600);
    }
    // Any skip raised inside `make` ends the test here, before a half-built chain is judged.
    if (testing::Test::IsSkipped())
        return;

    // The file is opened by its full path, so the walk passes scratch, above and holder before it
    // reaches the file.
    const Fd fd = trust::openFile(file, user());
    if (c.expected == Distrust::None) {
        ASSERT_EQ(fd.state(), Fd::State::Open) << fd.refusal().explain();
        std::string text;
        EXPECT_TRUE(trust::readAll(fd.fd(), &text));
        EXPECT_EQ(text, "content\n");
        return;
    }
    // `state` and `error` are printed so that a Failed or Missing result can be told apart from a
    // refusal of the wrong kind.
    ASSERT_EQ(fd.state(), Fd::State::Refused) << "state " << int(fd.state()) << " errno " << fd.error();
    EXPECT_EQ(fd.refusal().why, c.expected) << fd.refusal().explain();
    const std::string level = c.level == Level::Above ? above : c.level == Level::Holder ? holder : file;
    // Maps `refusedAt` to a path. For example, row "holder_links_through_a_link_of_another_user"
    // expects ".../above/holder.inner", the link of kOther's, not the user's link named "holder".
    const std::string at = c.refusedAt == Level::Above    ? above
                           : c.refusedAt == Level::Holder ? holder
                           : c.refusedAt == Level::Inner  ? level + ".inner"
                                                          : file;
    EXPECT_EQ(fd.refusal().path, at) << fd.refusal().explain();
    EXPECT_LT(fd.fd(), 0) << "nothing refused is handed out";
    // The reason text must contain the exact path, so a reader can find the entry without looking
    // anything else up.
    EXPECT_NE(fd.refusal().reason().find(at), std::string::npos) << "the reason names the place";
    // For Link refusals the reason must also carry the link owner's text, as `ownerText` renders
    // it for the row's uid.
    if (c.expected == Distrust::Link) {
        EXPECT_NE(fd.refusal().reason().find(trust::ownerText(c.uid)), std::string::npos) << "and the link's owner";
    }
}

// Each row is named after its `name` field, so a failing condition shows as
// "Rows/ChainTest.EachConditionAlone/<name>".
INSTANTIATE_TEST_SUITE_P(Rows, ChainTest, testing::ValuesIn(kChain),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which group counts as the user's own: the account databases as tables.

struct GroupCase {
    // The case name, printed with each expectation because the rows run in one loop and not as
    // separate tests.
    const char* name;
    // std::nullopt means the user database has no entry for uid 1000.
    std::optional<trust::Account> account;  // the user 1000's entry
    // std::nullopt means the group database has no entry for gid 1000.
    std::optional<trust::GroupEntry> group; // its primary group's entry
    // Returned as-is by the stubbed `primaryOfOthers`. Other and Unknown both rule out a private
    // group.
    trust::PrimaryUse others;               // another account's primary group?
    bool privateGroup;
};

// clang-format off
const GroupCase kGroupCases[] = {
    {"named_after_the_user_alone",    trust::Account{"alice", kUser, kOwnGroup}, trust::GroupEntry{"alice", kOwnGroup, {}},               trust::PrimaryUse::NoOther, true},
    {"lists_the_user_only",           trust::Account{"alice", kUser, kOwnGroup}, trust::GroupEntry{"alice", kOwnGroup, {"alice"}},        trust::PrimaryUse::NoOther, true},
    {"lists_another_member",          trust::Account{"alice", kUser, kOwnGroup}, trust::GroupEntry{"alice", kOwnGroup, {"alice", "bob"}}, trust::PrimaryUse::NoOther, false},
    {"named_otherwise",               trust::Account{"alice", kUser, kOwnGroup}, trust::GroupEntry{"staff", kOwnGroup, {}},               trust::PrimaryUse::NoOther, false},
    {"another_accounts_primary",      trust::Account{"alice", kUser, kOwnGroup}, trust::GroupEntry{"alice", kOwnGroup, {}},               trust::PrimaryUse::Other,   false},
    {"walk_cannot_tell",              trust::Account{"alice", kUser, kOwnGroup}, trust::GroupEntry{"alice", kOwnGroup, {}},               trust::PrimaryUse::Unknown, false},
    {"user_unknown",                  std::nullopt,                              trust::GroupEntry{"alice", kOwnGroup, {}},               trust::PrimaryUse::NoOther, false},
    {"group_unknown",                 trust::Account{"alice", kUser, kOwnGroup}, std::nullopt,                                            trust::PrimaryUse::NoOther, false},
};
// clang-format on

TEST(Trust, APrivateGroupIsTheUsersNameNoOtherMemberAndNoOneElsesPrimaryGroup) {
    // The look-ups are stubbed per row, so the rule runs against fixed database answers. Only uid
    // 1000 and gid 1000 are known; any other id looks like it is missing.
    for (const GroupCase& c : kGroupCases) {
        trust::AccountLookup lookup;
        lookup.user = [&](uid_t uid) { return uid == kUser ? c.account : std::nullopt; };
        lookup.group = [&](gid_t gid) { return gid == kOwnGroup ? c.group : std::nullopt; };
        std::vector<std::pair<gid_t, uid_t>> asked;
        // Records each question, so a private verdict can be shown to rest on one check that no
        // other account uses (gid 1000, uid 1000) as its primary group.
        lookup.primaryOfOthers = [&](gid_t gid, uid_t uid) {
            asked.emplace_back(gid, uid);
            return c.others;
        };
        // `Owner::of` must keep the uid in every row; only `privateGroup` depends on the
        // databases.
        const trust::Owner owner = trust::Owner::of(kUser, lookup);
        EXPECT_EQ(owner.uid, kUser) << c.name;
        EXPECT_EQ(owner.privateGroup.has_value(), c.privateGroup) << c.name;
        if (c.privateGroup) {
            EXPECT_EQ(*owner.privateGroup, kOwnGroup) << c.name;
            // Checked only for private rows. Rows refused earlier, for an unknown user or group or
            // a wrong name or member, make no claim on whether the walk was asked.
            EXPECT_EQ(asked, (std::vector<std::pair<gid_t, uid_t>>{{kOwnGroup, kUser}})) << c.name;
        }
        // What it decides: whether a 0770 script of that group may run.
        struct stat st {};
        // A regular file of mode 0770, group 1000, owned by the user: group write is the only
        // thing that can count against it.
        st.st_mode = S_IFREG | 0770;
        st.st_uid = kUser;
        st.st_gid = kOwnGroup;
        // The last argument is passed false here, as the ACL flag; with a private group the 0770
        // script passes, and without one it is GroupWrite.
        EXPECT_EQ(trust::judge(st, Wanted::File, owner, false), c.privateGroup ? Distrust::None : Distrust::GroupWrite)
            << c.name;
    }
}

// The walk of the password database counts only where it lists everyone.
TEST(Trust, ThePasswordWalkCountsOnlyOverSourcesThatListEveryAccount) {
    // Each row is an nsswitch-style text and whether its passwd sources all list every account.
    // Rows include: files, systemd and compat count as complete; ldap, sss, nis and winbind do
    // not; bracketed actions and trailing "#" remarks are skipped; "#"-started lines are ignored;
    // no passwd line at all means files alone; and one incomplete passwd line makes the whole text
    // incomplete.
    const std::pair<const char*, bool> rows[] = {
        {"passwd:         files systemd\ngroup: files systemd\n", true},
        {"passwd: compat\n", true},
        {"passwd:files\n", true},
        {"passwd: files [NOTFOUND=return] systemd\n", true},
        {"# passwd: ldap\ngroup: files ldap\npasswd: files\n", true},
        {"", true}, // no line: files alone
        {"passwd: files ldap\n", false},
        {"passwd: sss files\n", false},
        {"passwd: files [NOTFOUND=return] nis\n", false},
        {"passwd: files winbind # directory\n", false},
        {"  passwd : files\npasswd: files ldap\n", false}, // every passwd line counts
    };
    // The text itself is printed on failure, since the rows carry no names.
    for (const auto& [conf, complete] : rows)
        EXPECT_EQ(trust::passwdWalkComplete(conf), complete) << conf;
}

// Two real accounts: t43a with its own group, and t43b made with t43a's
// group as its primary one (`useradd -g`), removed after.
class Accounts {
public:
    // The pid in both names keeps parallel or left-over runs from colliding on account names.
    Accounts() : m_a("tta" + std::to_string(::getpid())), m_b("ttb" + std::to_string(::getpid())) {}
    // B is deleted before A and A's group, because `groupdel` will not remove a group that is
    // still some user's primary group.
    ~Accounts() {
        if (m_hasB)
            removeB();
        if (m_hasA)
            std::system(("userdel " + m_a + " >/dev/null 2>&1; groupdel " + m_a + " >/dev/null 2>&1").c_str());
    }
    // `-M` makes no home folder and `-U` creates a group named after the account, which the NSS
    // look-up should then treat as private.
    bool addA() { return m_hasA = std::system(("useradd -M -U -s /usr/sbin/nologin " + m_a).c_str()) == 0; }
    // `-N` suppresses B's own group and `-g` makes A's group B's primary group, so B can write
    // anything with group write in A's group.
    bool addB() {
        return m_hasB = std::system(("useradd -M -N -g " + m_a + " -s /usr/sbin/nologin " + m_b).c_str()) == 0;
    }
    void removeB() {
        std::system(("userdel " + m_b + " >/dev/null 2>&1").c_str());
        m_hasB = false;
    }
    const std::string& a() const { return m_a; }
    const std::string& b() const { return m_b; }

private:
    std::string m_a, m_b;
    bool m_hasA = false, m_hasB = false;
};

// Reads a real account through the system's passwd look-up, giving the uid and primary gid that
// the script's ownership is set to.
std::optional<trust::Account> account(const std::string& name) {
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw)
        return std::nullopt;
    return trust::Account{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

// The attack as made: another account whose primary group is the user's
// edits the user's 0770 script. Judged as the user through NSS, the script
// is refused; with no such account it runs.
TEST(Trust, AScriptAnotherAccountCanWriteThroughItsPrimaryGroupIsRefused) {
    // The test runs only with root and both `useradd` and `setpriv` on PATH, since it creates
    // accounts and then acts as one of them.
    if (!root() || std::system("command -v useradd >/dev/null && command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root, useradd and setpriv";
    Accounts accounts;
    ASSERT_TRUE(accounts.addA());
    const std::optional<trust::Account> a = account(accounts.a());
    ASSERT_TRUE(a);
    Scratch scratch;
    const std::string folder = scratch / "scripts";
    const std::string script = folder + "/run.sh";
    ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
    own(folder, a->uid, a->gid, 0750);
    // Mode 0770 gives A's group write. That is harmless only while no other account holds that
    // group.
    writeText(script, "#!/bin/sh\necho mine\n", 0770);
    own(script, a->uid, a->gid, 0770);

    // With A alone in its group, `Owner::of` on the live databases should find it private, so the
    // 0770 script opens.
    const trust::Owner alone = trust::Owner::of(a->uid, trust::AccountLookup::system());
    ASSERT_TRUE(alone.privateGroup.has_value()) << "the group is the user's alone";
    EXPECT_TRUE(trust::openFile(script, alone).isOpen());

    ASSERT_TRUE(accounts.addB());
    // Runs a shell as B with gid A's group and no supplementary groups, and appends a line to the
    // script. Success shows that group write alone lets B edit it.
    const std::string edit = "setpriv --reuid=" + accounts.b() + " --regid=" + accounts.a() +
                             " --clear-groups sh -c 'echo \"echo theirs\" >> " + script + "'";
    ASSERT_EQ(std::system(edit.c_str()), 0) << "the other account can write the script";
    // The same look-up now finds B using A's group as its primary group, so A no longer has a
    // private group.
    const trust::Owner shared = trust::Owner::of(a->uid, trust::AccountLookup::system());
    EXPECT_FALSE(shared.privateGroup.has_value());
    const Fd refused = trust::openFile(script, shared);
    ASSERT_EQ(refused.state(), Fd::State::Refused);
    EXPECT_EQ(refused.refusal().why, Distrust::GroupWrite) << refused.refusal().explain();
    EXPECT_EQ(refused.refusal().path, script);

    // Once B is gone, the group counts as private again, which shows the verdict follows the
    // databases and not a cached answer.
    accounts.removeB();
    EXPECT_TRUE(trust::Owner::of(a->uid, trust::AccountLookup::system()).privateGroup.has_value());
}

// A process may run under a uid or gid that no database lists (a container,
// a uid handed out by hand): no account, no private group, no crash.
TEST(Trust, AnUnlistedAccountHasNoPrivateGroup) {
    // The real system look-up: a uid and gid this high are assumed to be in no database, while uid
    // 0 must be listed as "root".
    const trust::AccountLookup system = trust::AccountLookup::system();
    constexpr uid_t kUnlisted = 3999999;
    EXPECT_FALSE(system.user(kUnlisted).has_value());
    EXPECT_FALSE(system.group(gid_t(kUnlisted)).has_value());
    const std::optional<trust::Account> rootAccount = system.user(0);
    ASSERT_TRUE(rootAccount.has_value());
    EXPECT_EQ(rootAccount->name, "root");
    // An unknown account yields an Owner with no private group, without failing or throwing.
    EXPECT_FALSE(trust::Owner::of(kUnlisted, system).privateGroup.has_value());
}

// `explain()` is `reason()` plus a "fix:" part where the shown rows have one. Only the OthersWrite
// row has a fix here; a uid with no account prints only "uid N".
TEST(Trust, RefusalsSayWhoAndHowToFix) {
    trust::Refusal r;
    r.why = Distrust::OthersWrite;
    r.what = Wanted::Above;
    r.path = "/x";
    r.mode = 0777;
    // A folder reached above the file uses Wanted::Above and reads "the folder". Mode 0777 is
    // printed in octal with a leading zero, and the fix removes write for group and others.
    EXPECT_EQ(r.explain(), "the folder /x can be written by other users (mode 0777); fix: chmod go-w /x");
    r.why = Distrust::OthersOwn;
    r.what = Wanted::File;
    r.uid = 65534;
    EXPECT_EQ(r.explain(), "the file /x belongs to another user (nobody, uid 65534)");
    r.why = Distrust::Link;
    EXPECT_EQ(r.reason(), "/x is a symbolic link (nobody, uid 65534)");
    r.uid = 4000000;
    r.why = Distrust::OthersOwn;
    // 4000000 is expected to have no account, so the parenthesis holds only the number.
    EXPECT_EQ(r.reason(), "the file /x belongs to another user (uid 4000000)");
}

// A folder swapped for a link after the check: what was opened is what was
// checked, and a later open through the name sees the link.
TEST(Trust, AFolderSwappedAfterTheCheckIsNotUsedThroughItsName) {
    // Needs root to hand "theirs" and the replacing link to kOther.
    if (!root())
        GTEST_SKIP() << "needs root";
    Scratch scratch;
    const std::string mine = scratch / "mine";
    const std::string theirs = scratch / "theirs";
    ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    own(mine, kUser, kOwnGroup, 0700);
    own(theirs, kOther, kOther, 0700);
    writeText(mine + "/f", "mine\n", 0600);
    writeText(theirs + "/f", "theirs\n", 0600);
    own(mine + "/f", kUser, kOwnGroup, 0600);
    own(theirs + "/f", kOther, kOther, 0600);

    // The folder is opened and judged while it is still the user's own.
    const Fd folder = trust::openFolder(mine, user());
    ASSERT_TRUE(folder.isOpen()) << folder.refusal().explain();
    // After the check, the name is moved aside and replaced by a link owned by kOther that points
    // at "theirs".
    ASSERT_EQ(::rename(mine.c_str(), (scratch / "old").c_str()), 0);
    ASSERT_EQ(::symlink(theirs.c_str(), mine.c_str()), 0);
    ASSERT_EQ(::lchown(mine.c_str(), kOther, kOther), 0);

    // Opening relative to the descriptor keeps using the folder that was checked, now named "old",
    // so the user's "mine\n" is read.
    const Fd through = trust::openFile(folder, "f", user());
    ASSERT_TRUE(through.isOpen());
    std::string text;
    ASSERT_TRUE(trust::readAll(through.fd(), &text));
    EXPECT_EQ(text, "mine\n");
    // The same file by full name meets the swapped-in link of kOther's, and the walk refuses it as
    // Link.
    const Fd byName = trust::openFile(mine + "/f", user());
    EXPECT_EQ(byName.state(), Fd::State::Refused);
    EXPECT_EQ(byName.refusal().why, Distrust::Link);
}

// The attack as made: the user's link leads into a shared sticky folder,
// where another user plants a link of their own under the name it names,
// pointing at a folder that passes. Their link is never followed.
TEST(Trust, ALinkOfAnotherUserReachedThroughALinkOfTheUsersIsRefused) {
    // Needs root to plant as another user, and `setpriv` to do so.
    if (!root() || std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setpriv";
    Scratch scratch;
    const std::string shared = scratch / "shared";
    const std::string home = scratch / "home";
    const std::string target = scratch / "target";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // A root-owned folder with mode 01777: anyone may create entries in it, but the sticky bit
    // stops them removing others' entries.
    own(shared, 0, 0, 01777);
    for (const std::string& f : {home, target}) {
        ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
        own(f, kUser, kOwnGroup, 0700);
    }
    // The user's link points at a name in the shared folder that does not exist yet, so another
    // user can claim that name.
    ASSERT_EQ(::symlink((shared + "/scripts").c_str(), (home + "/scripts").c_str()), 0);
    ASSERT_EQ(::lchown((home + "/scripts").c_str(), kUser, kOwnGroup), 0);
    // Runs as nobody/nogroup to plant a link of another user's at the name the user's link leads
    // to. Its target is the user's "target" folder, which would itself pass the checks.
    const std::string plant =
        "setpriv --reuid=nobody --regid=nogroup --clear-groups ln -s " + target + " " + shared + "/scripts";
    ASSERT_EQ(std::system(plant.c_str()), 0);

    // The walk follows the user's link, meets nobody's link and refuses it there, without
    // following it on to "target".
    const Fd fd = trust::openFolder(home + "/scripts", user());
    ASSERT_EQ(fd.state(), Fd::State::Refused) << "state " << int(fd.state()) << " at " << fd.path();
    EXPECT_EQ(fd.refusal().why, Distrust::Link);
    EXPECT_EQ(fd.refusal().path, shared + "/scripts");
    EXPECT_EQ(fd.refusal().reason(), shared + "/scripts is a symbolic link (nobody, uid 65534)");
    EXPECT_LT(fd.fd(), 0);
}

// Links followed one after another: the user's own, up to the kernel's 40,
// then ELOOP; a loop fails the same way, without hanging.
TEST(Trust, LinksOnTheWayAreBoundedAndALoopFailsCleanly) {
    // Runs without root: every link and folder here belongs to whoever runs it.
    Scratch scratch;
    ASSERT_EQ(::mkdir((scratch / "real").c_str(), 0700), 0);
    writeText(scratch / "real/f", "x\n", 0600);
    // l1 -> l2 -> ... -> lN -> real
    const auto chain = [&](int n) {
        // A distinct prefix per length keeps the two chains, of 40 and 41 links, from sharing
        // names inside one scratch folder.
        const std::string prefix = "n" + std::to_string(n) + "-";
        for (int i = 1; i <= n; ++i) {
            // Link i names link i+1 relatively, and the last one names "real". With n=40 that
            // gives n40-1 -> n40-2 -> ... -> n40-40 -> real.
            const std::string to = i == n ? std::string("real") : prefix + std::to_string(i + 1);
            EXPECT_EQ(::symlink(to.c_str(), (scratch / (prefix + std::to_string(i))).c_str()), 0);
        }
        return scratch / (prefix + "1");
    };
    // Two links that name each other. Following either one never reaches a real entry.
    ASSERT_EQ(::symlink("loop-b", (scratch / "loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", (scratch / "loop-b").c_str()), 0);
    // "self" names a path through itself, so resolving it loops back without end.
    ASSERT_EQ(::symlink("self/x", (scratch / "self").c_str()), 0);

    struct Row {
        const char* name;
        std::string path;
        Fd::State state;
        int error;
    };
    // Forty links still resolve to "real". One more, or any loop, including one reached as a
    // folder on the way to a deeper name, must end as Failed with ELOOP and not as Missing or a
    // refusal.
    const Row rows[] = {
        {"forty_links", chain(40), Fd::State::Open, 0},
        {"forty_one_links", chain(41), Fd::State::Failed, ELOOP},
        {"two_links_in_a_loop", scratch / "loop-a", Fd::State::Failed, ELOOP},
        {"a_link_into_itself", scratch / "self", Fd::State::Failed, ELOOP},
        {"a_loop_below_a_folder", scratch / "loop-b/deeper", Fd::State::Failed, ELOOP},
    };
    for (const Row& r : rows) {
        // No owner is passed here, so each link is judged against whatever default owner
        // `openFolder` uses. The Open row shows that this default accepts the runner's own links.
        const Fd fd = trust::openFolder(r.path);
        EXPECT_EQ(fd.state(), r.state) << r.name << ": " << fd.refusal().explain();
        EXPECT_EQ(fd.error(), r.error) << r.name;
        if (r.state == Fd::State::Open) {
            // The path the descriptor reports is where the chain ends, not the name it was opened
            // by.
            EXPECT_EQ(fd.path(), scratch / "real") << r.name;
            EXPECT_TRUE(trust::openFile(fd, "f").isOpen()) << r.name;
        }
    }
}

// The race inside the walk: between reaching a step and opening it, the
// folder there is swapped for a link. A link of another user's is refused;
// one of the user's is followed and where it leads judged.
struct SwapCase {
    // The case name, printed because the rows run in one loop.
    const char* name;
    // Who owns the link put in place of "above".
    uid_t linkOwner;
    // Who owns the folder the link points at. It always contains a "holder" of the user's, so only
    // this owner can make the walk fail after the link.
    uid_t targetOwner;
    Fd::State state;
    Distrust why;
};

// clang-format off
const SwapCase kSwapCases[] = {
    {"link_of_another_user",                  kOther, kUser,  Fd::State::Refused, Distrust::Link},
    {"link_of_the_user_to_another_users_folder", kUser, kOther, Fd::State::Refused, Distrust::OthersOwn},
    {"link_of_the_user_to_the_users_folder",  kUser,  kUser,  Fd::State::Open,    Distrust::None},
};
// clang-format on

struct Swap {
    // Only its last component counts: the hook acts on the step whose name equals it.
    std::string folder; // the step to swap, by name
    std::string target;
    uid_t owner = 0;
    bool done = false;
};

// The step hook. It receives the parent descriptor and the name of the step about to be opened. It
// acts at most once, on the step named after `folder`'s last component, replacing that folder with
// a link.
void swapStep(int parentFd, const char* name, void* context) {
    auto* swap = static_cast<Swap*>(context);
    // `done` makes later calls no-ops. Without it the hook would swap again if the walk, after
    // following the link, reached another step with the same name.
    if (swap->done || swap->folder.substr(swap->folder.rfind('/') + 1) != name)
        return;
    swap->done = true;
    // Moved aside and replaced with a link, as the folder's rightful owner
    // could not prevent once another user may write where it lives.
    ASSERT_EQ(::renameat(parentFd, name, parentFd, (std::string(name) + ".old").c_str()), 0);
    // Created relative to the same parent descriptor the walk holds, so the link appears exactly
    // where the next open by name will look.
    ASSERT_EQ(::symlinkat(swap->target.c_str(), parentFd, name), 0);
    // AT_SYMLINK_NOFOLLOW changes the link itself. The same id is used as both uid and gid.
    ASSERT_EQ(::fchownat(parentFd, name, swap->owner, swap->owner, AT_SYMLINK_NOFOLLOW), 0);
}

// Each row builds its own scratch tree. First it shows that the untouched chain passes; then it
// swaps "above" for a link during the walk and checks what the walk decides.
TEST(Trust, AFolderSwappedForALinkDuringTheWalkIsJudgedAsALink) {
    if (!root())
        GTEST_SKIP() << "needs root";
    for (const SwapCase& c : kSwapCases) {
        Scratch scratch;
        const std::string above = scratch / "above";
        const std::string holder = above + "/holder";
        const std::string target = scratch / "target";
        for (const std::string& f : {above, holder, target})
            ASSERT_EQ(::mkdir(f.c_str(), 0700), 0) << f;
        own(above, kUser, kOwnGroup, 0700);
        own(holder, kUser, kOwnGroup, 0700);
        own(target, c.targetOwner, c.targetOwner, 0700);
        // The folder under "target" has the name the walk looks up next, so following the link
        // finds a "holder" to continue to.
        ASSERT_EQ(::mkdir((target + "/holder").c_str(), 0700), 0);
        own(target + "/holder", kUser, kOwnGroup, 0700);
        // Untouched, the walk passes.
        ASSERT_TRUE(trust::openFolder(holder, user()).isOpen()) << c.name;

        Swap swap{above, target, c.linkOwner};
        // The hook is installed only around this one call and removed at once, so the other
        // `openFolder` calls in this test never trigger it.
        trust::setStepHook(swapStep, &swap);
        const Fd fd = trust::openFolder(holder, user());
        trust::setStepHook(nullptr);
        // Checks that the swap really took place during the walk, so a passing verdict cannot come
        // from the hook never running.
        ASSERT_TRUE(swap.done) << c.name;
        EXPECT_EQ(fd.state(), c.state) << c.name << ": " << fd.refusal().explain();
        EXPECT_EQ(fd.refusal().why, c.why) << c.name;
        if (c.why == Distrust::Link) {
            EXPECT_EQ(fd.refusal().path, above) << c.name;
        }
        if (c.state == Fd::State::Open) {
            // When the user's link is followed, the opened folder's path is the one inside
            // "target", not the original holder.
            EXPECT_EQ(fd.path(), target + "/holder") << c.name;
        }
    }
}

// judgeFd on one descriptor: a verdict on what is open, and a failure with
// its errno, never a verdict, for a descriptor it cannot look at.
struct FdCase {
    // The case name, printed because the rows run in one loop.
    const char* name;
    // What the descriptor refers to when it is judged. Closed means it was opened and then closed
    // first, so it no longer refers to anything.
    enum class Open { File, Folder, Closed } open;
    Distrust expected;
    int error;
};

// clang-format off
const FdCase kFdCases[] = {
    {"file_of_the_user",  FdCase::Open::File,   Distrust::None,         0},
    {"folder",            FdCase::Open::Folder, Distrust::NotFile,      0},
    {"closed_descriptor", FdCase::Open::Closed, Distrust::LookupFailed, EBADF},
};
// clang-format on

TEST(Trust, JudgeFdJudgesWhatIsOpenAndFailsOnWhatItCannotLookAt) {
    // Runs without root: the file and the folder belong to the runner and are judged against
    // `Owner::current()`.
    Scratch scratch;
    writeText(scratch / "f", "x\n", 0600);
    for (const FdCase& c : kFdCases) {
        const std::string path = c.open == FdCase::Open::Folder ? scratch.path() : scratch / "f";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.name;
        // The number stays valid as an int but refers to nothing, which `fstat` reports as EBADF.
        if (c.open == FdCase::Open::Closed)
            ::close(fd);
        struct stat st {};
        st.st_ino = 4242; // must stay as it is when nothing was looked at
        // Starts at -1 so that a verdict is seen to set it, to 0, rather than leave it untouched.
        int error = -1;
        EXPECT_EQ(trust::judgeFd(fd, Wanted::File, trust::Owner::current(), &st, &error), c.expected) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // The stat buffer must be filled for any descriptor that could be looked at, and left
        // alone when the look-up fails.
        EXPECT_EQ(st.st_ino == 4242, c.open == FdCase::Open::Closed) << c.name;
        if (c.open != FdCase::Open::Closed)
            ::close(fd);
    }
}

// Checks that a fifo is refused without the call blocking, that a missing path (even several
// levels down) is Missing, and that other look-up errors stay Failed.
TEST(Trust, AFifoNeverBlocksAndAFailingLookUpIsAFailureNotAbsence) {
    Scratch scratch;
    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
    // No other process has the fifo open, so a plain blocking open of it would hang. The test
    // returning at all is part of what it checks.
    const Fd fifo = trust::openFile(scratch / "fifo");
    EXPECT_EQ(fifo.state(), Fd::State::Refused);
    EXPECT_EQ(fifo.refusal().why, Distrust::NotFile);

    EXPECT_EQ(trust::openFile(scratch / "absent").state(), Fd::State::Missing);
    EXPECT_EQ(trust::openFolder(scratch / "absent/deeper").state(), Fd::State::Missing);
    // A name too long for the file system: the look-up fails with
    // ENAMETOOLONG, which must not read as "no such file".
    const Fd tooLong = trust::openFile(scratch / std::string(300, 'n'));
    // 300 bytes in one name is over the usual 255-byte limit for a name on Linux file systems.
    EXPECT_EQ(tooLong.state(), Fd::State::Failed);
    EXPECT_EQ(tooLong.error(), ENAMETOOLONG);
    // A file where a folder is on the way.
    writeText(scratch / "plain", "x");
    // The lookup runs into a regular file where a folder is needed. Only Open is ruled out;
    // whether this comes out as Missing or Failed is left open.
    const Fd under = trust::openFile(scratch / "plain/f");
    EXPECT_NE(under.state(), Fd::State::Open);
}

// Makes a/b/c below the scratch folder and checks each new folder's mode, then shows that an
// existing folder on the way is judged, not repaired.
TEST(Trust, MakeFolderMakesEachMissingFolderPrivateAndJudgesTheRest) {
    Scratch scratch;
    // With umask 0, a 0700 result can only come from `makeFolder` itself asking for 0700, not from
    // the umask cutting a wider mode down.
    const mode_t oldMask = ::umask(0);
    const Fd made = trust::makeFolder(scratch / "a/b/c");
    ::umask(oldMask);
    ASSERT_TRUE(made.isOpen()) << made.refusal().explain() << made.error();
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((scratch / p).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
    // An existing folder is left as it is and judged.
    ASSERT_EQ(::chmod((scratch / "a/b").c_str(), 0777), 0);
    // a/b is now 0777, so others may write it. Making a/b/c/d must stop there and refuse, with a/b
    // as the refusal path.
    const Fd again = trust::makeFolder(scratch / "a/b/c/d");
    EXPECT_EQ(again.state(), Fd::State::Refused);
    EXPECT_EQ(again.refusal().path, scratch / "a/b");
    struct stat st {};
    // `lstat` failing shows "d" was never created below the refused folder.
    EXPECT_NE(::lstat((scratch / "a/b/c/d").c_str(), &st), 0) << "nothing made below a refused folder";
}

// Runs without root. The scratch folder is root's or the runner's with mode 0755, and it must open
// before `replaceFile` can write into it.
TEST(Trust, ReplaceFileNeverWritesThroughALinkAndKeepsTheModeLessOthersWrite) {
    Scratch scratch;
    const Fd folder = trust::openFolder(scratch.path());
    ASSERT_TRUE(folder.isOpen()) << folder.refusal().explain();
    writeText(scratch / "target", "keep\n", 0600);
    ASSERT_EQ(::symlink((scratch / "target").c_str(), (scratch / "ini").c_str()), 0);
    // "ini" is a link to "target". Replacing it must put a regular file at "ini" and leave
    // "target"'s "keep\n" unchanged.
    ASSERT_TRUE(trust::replaceFile(folder, "ini", "new\n"));
    std::string text;
    Fd target = trust::openFile(scratch / "target");
    ASSERT_TRUE(trust::readAll(target.fd(), &text));
    EXPECT_EQ(text, "keep\n") << "the link was replaced, not followed";
    struct stat st {};
    ASSERT_EQ(::lstat((scratch / "ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // With no mode given, the old mode is kept minus write for group and others. Here 0666 becomes
    // 0666 & ~022 = 0644.
    ASSERT_EQ(::chmod((scratch / "ini").c_str(), 0666), 0);
    ASSERT_TRUE(trust::replaceFile(folder, "ini", "again\n"));
    ASSERT_EQ(::lstat((scratch / "ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "kept, less write for group and others";
    // An explicit mode is used as given, here 0700.
    ASSERT_TRUE(trust::replaceFile(folder, "ini", "mode\n", 0700));
    ASSERT_EQ(::lstat((scratch / "ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A failed write leaves the old file and no temporary behind.
    EXPECT_FALSE(trust::replaceFile(folder, "no/such", "x"));
    // A descriptor in state Missing cannot be written into, so the call fails without touching
    // anything.
    EXPECT_FALSE(trust::replaceFile(trust::Fd::missing("/nowhere"), "ini", "x"));
    // Lists the folder, including dot entries, with `ls -A`, so any temporary file left behind by
    // a failed replace would show up.
    const std::string listing = [&] {
        std::string out;
        FILE* p = ::popen(("ls -A '" + scratch.path() + "'").c_str(), "r");
        char line[256];
        while (p && std::fgets(line, sizeof line, p))
            out += line;
        if (p)
            ::pclose(p);
        return out;
    }();
    // `ls` sorts its output, so exactly these two names in this order means nothing else was left.
    EXPECT_EQ(listing, "ini\ntarget\n");
}

// What runs is what was opened, even when the name is replaced in between.
TEST(Trust, ExecFdRunsTheCheckedFileNotTheName) {
    // Runs without root: the script is the runner's own, mode 0700.
    Scratch scratch;
    const std::string script = scratch / "script";
    const std::string out = scratch / "out";
    writeText(script, "#!/bin/sh\necho checked > \"$1\"\n", 0700);
    const Fd fd = trust::openFile(script);
    ASSERT_TRUE(fd.isOpen()) << fd.refusal().explain();
    writeText(scratch / "evil", "#!/bin/sh\necho evil > \"$1\"\n", 0700);
    // After the check, the name is replaced by a different script. Only the descriptor still
    // refers to the checked one.
    ASSERT_EQ(::rename((scratch / "evil").c_str(), script.c_str()), 0);

    // The child runs the script. The parent reads back what the script wrote to decide which file
    // was run.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The interpreter opens the script as /dev/fd/N: it must survive exec.
        const int keep = ::dup(fd.fd());
        char* argv[] = {const_cast<char*>("script"), const_cast<char*>(out.c_str()), nullptr};
        // argv[1] is the output path the script writes to. If `execFd` returns, the child exits
        // with 127 and the parent's check on the exit status fails.
        trust::execFd(keep, argv, environ);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit status of zero from the script is needed before its output is trusted.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text;
    Fd result = trust::openFile(out);
    ASSERT_TRUE(trust::readAll(result.fd(), &text));
    EXPECT_EQ(text, "checked\n");
}

// Each row stubs the environment as a map and gives a home from the password file. It checks that
// absolute variables win, that relative or empty ones fall back to defaults, and that the runtime
// folder has no default.
TEST(Trust, UserFoldersFollowTheXdgRules) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> env;
        std::string passwdHome;
        trust::UserFolders expected;
    };
    // clang-format off
    const Row rows[] = {
        {"defaults_from_home", {{"HOME", "/home/u"}}, "",
         {"/home/u", "/home/u/.config", "/home/u/.local/state", ""}},
        {"variables_win", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c/"}, {"XDG_STATE_HOME", "/s"},
                           {"XDG_RUNTIME_DIR", "/run/user/1000/"}}, "",
         {"/home/u", "/c", "/s", "/run/user/1000"}},
        {"relative_variables_are_ignored", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "c"}, {"XDG_STATE_HOME", ""},
                                            {"XDG_RUNTIME_DIR", "run"}}, "",
         {"/home/u", "/home/u/.config", "/home/u/.local/state", ""}},
        {"no_home_uses_the_password_file", {}, "/var/u", {"/var/u", "/var/u/.config", "/var/u/.local/state", ""}},
        {"nothing_at_all", {{"HOME", "relative"}}, "", {"", "", "", ""}},
        {"dots_and_slashes_cleaned", {{"HOME", "/home//u/./"}}, "",
         {"/home/u", "/home/u/.config", "/home/u/.local/state", ""}},
    };
    // clang-format on
    for (const Row& r : rows) {
        // The getter returns nullptr for names missing from the row's map, which stands for unset,
        // as distinct from set to "".
        const trust::UserFolders f = trust::UserFolders::from(
            [&](const char* name) -> const char* {
                const auto it = r.env.find(name);
                return it == r.env.end() ? nullptr : it->second.c_str();
            },
            r.passwdHome);
        // In "nothing_at_all" HOME is relative and the password home is empty, so every field
        // comes back empty rather than made up.
        EXPECT_EQ(f.home, r.expected.home) << r.name;
        EXPECT_EQ(f.configHome, r.expected.configHome) << r.name;
        EXPECT_EQ(f.stateHome, r.expected.stateHome) << r.name;
        EXPECT_EQ(f.runtimeDir, r.expected.runtimeDir) << r.name;
    }
}

} // namespace
