/*
 * Tests MemberList. LoadMembers reads lines of nick, address and channel into entries, and
 * IsAutoOpMember answers 1 or 0 for a joining nick, address and channel under the list's rule. The
 * tables cover line parsing, the cap of 1001 entries, reloads and failed loads, and matching by
 * the default Prefix rule and by the Exact rule. Further tests cover DomainPart and the refusal of
 * member files another user could have planted.
 */
#include "MemberList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "OtherUser.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using app::MemberEntry;
using app::MemberList;

class MemberFileTest : public testing::Test {
protected:
    // Always writes member.txt in the fixture's folder and returns its path; EXPECT rather than
    // ASSERT lets it return the path even when the open fails.
    QString write(const QByteArray& bytes) {
        const QString path = m_dir.filePath(QStringLiteral("member.txt"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }

    QTemporaryDir m_dir;
};

struct Entry {
    QString nick;
    QString address;
    QString channel;
};

// Lines end at CR, LF or CRLF, and a '#' makes a comment only as the first byte, after any byte
// order mark. Fields are split at commas and trimmed of spaces but not tabs. A line needs a nick
// and an address that are not blank, and text after a third comma is dropped.
struct LoadCase {
    const char* name;
    QByteArray file;
    std::vector<Entry> expected;
};

// clang-format off
const LoadCase kLoadCases[] = {
    {"OneFullLine", "nick,u@h.example.com,#ch\n", {{"nick", "u@h.example.com", "#ch"}}},
    {"NoChannelField", "nick,u@h.example.com\n", {{"nick", "u@h.example.com", ""}}},
    {"EmptyChannelField", "nick,u@h.example.com,\n", {{"nick", "u@h.example.com", ""}}},
    {"CommentSkipped", "#nick,u@h.example.com,#ch\n", {}},
    {"HashAfterSpacesIsNotAComment", "  #nick,u@h.d\n", {{"#nick", "u@h.d", ""}}},
    {"NickOnlyIgnored", "nick\n", {}},
    {"EmptyAddressIgnored", "nick,\n", {}},
    {"SpacesOnlyAddressIgnored", "nick,   ,#ch\n", {}},
    {"EmptyNickIgnored", ",u@h.d\n", {}},
    {"EmptyLinesSkipped", "\n\n\r\n", {}},
    {"FieldsTrimmedOfSpaces", "  nick  ,  u@h.d  ,  #ch  \n", {{"nick", "u@h.d", "#ch"}}},
    {"TabsNotTrimmed", "\tnick,u@h.d\n", {{"\tnick", "u@h.d", ""}}},
    {"TextAfterThirdCommaIgnored", "nick,u@h.d,#ch,extra,more\n", {{"nick", "u@h.d", "#ch"}}},
    {"CrLfEnds", "a1,x.y\r\na2,x.y\r\n", {{"a1", "x.y", ""}, {"a2", "x.y", ""}}},
    {"LoneCrEnds", "a1,x.y\ra2,x.y\r", {{"a1", "x.y", ""}, {"a2", "x.y", ""}}},
    {"LoneLfEnds", "a1,x.y\na2,x.y\n", {{"a1", "x.y", ""}, {"a2", "x.y", ""}}},
    {"MixedEnds", "a1,x.y\r\na2,x.y\ra3,x.y\na4,x.y", {{"a1", "x.y", ""}, {"a2", "x.y", ""}, {"a3", "x.y", ""}, {"a4", "x.y", ""}}},
    {"ChannelRunsToLineEnd", "a1,x.y,#c\r\n", {{"a1", "x.y", "#c"}}},
    {"LastLineWithoutEnd", "a1,x.y", {{"a1", "x.y", ""}}},
    {"DuplicatesKept", "a1,x.y\na1,x.y\n", {{"a1", "x.y", ""}, {"a1", "x.y", ""}}},
    {"JapaneseText", QStringLiteral("ニックネーム,u@h.d,#日本語\n").toUtf8(), {{QStringLiteral("ニックネーム"), "u@h.d", QStringLiteral("#日本語")}}},
    {"ByteOrderMarkBeforeComment", "\xEF\xBB\xBF#c,x.y\nn,a.b\n", {{"n", "a.b", ""}}},
    {"ByteOrderMarkBeforeEntry", "\xEF\xBB\xBFn,a.b\n", {{"n", "a.b", ""}}},
    {"BrokenByteDoesNotStopLoading", "n\xff,a.b\nm,c.d\n", {{QStringLiteral("n\uFFFD"), "a.b", ""}, {"m", "c.d", ""}}},
    {"NulByteInLine", QByteArray("n\0x,a.b\n", 8), {{QString::fromUtf8("n\0x", 3), "a.b", ""}}},
};
// clang-format on

class MemberLoadTest : public MemberFileTest, public testing::WithParamInterface<LoadCase> {};

// The count is asserted first, so the loop never indexes past the loaded entries.
TEST_P(MemberLoadTest, Entries) {
    const LoadCase& c = GetParam();
    MemberList list;
    ASSERT_TRUE(list.LoadMembers(write(c.file)));
    ASSERT_EQ(list.MemberCount(), qint32(c.expected.size()));
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        const MemberEntry& e = list.entries().at(qsizetype(i));
        EXPECT_EQ(e.Nick, c.expected[i].nick) << i;
        EXPECT_EQ(e.Address, c.expected[i].address) << i;
        EXPECT_EQ(e.Channel, c.expected[i].channel) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MemberLoadTest, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

QByteArray numberedLines(int count) {
    QByteArray out = "# members\n";
    for (int i = 0; i < count; ++i) {
        // Nicks share their first four characters; the domain tells them apart.
        out += "n" + QByteArray::number(i) + ",u@h.d" + QByteArray::number(i) + "\n";
        out += "#between\n\n"; // neither counts
    }
    return out;
}

// Only the first 1001 usable lines are kept. With 1002 lines, n0 to n1001, the 1001st is n1000, so
// n1000 matches while n1001 is dropped; with 1000 lines n1000 is absent. The joining address
// differs in user and host but shares the domain d1000.
TEST_F(MemberFileTest, KeepsTheFirst1001UsableLines) {
    struct {
        int lines;
        qint32 count;
    } cases[] = {{1000, 1000}, {1001, 1001}, {1002, 1001}, {1500, 1001}};
    for (const auto& c : cases) {
        MemberList list;
        ASSERT_TRUE(list.LoadMembers(write(numberedLines(c.lines))));
        EXPECT_EQ(list.MemberCount(), c.count) << c.lines;
        EXPECT_EQ(list.IsAutoOpMember("n1000", "x@y.d1000", "#c"), c.lines > 1000 ? 1 : 0) << c.lines;
        EXPECT_EQ(list.IsAutoOpMember("n1001", "x@y.d1001", "#c"), 0) << c.lines;
    }
}

// A second load drops the first list's entries instead of adding to them.
TEST_F(MemberFileTest, ReloadReplacesTheList) {
    MemberList list;
    ASSERT_TRUE(list.LoadMembers(write("a1,x.y\na2,x.y\n")));
    ASSERT_TRUE(list.LoadMembers(write("b1,x.y\n")));
    EXPECT_EQ(list.MemberCount(), 1);
    EXPECT_EQ(list.IsAutoOpMember("a1", "x.y", ""), 0);
}

// Every failed load here empties a list that held entries: a folder at the path, a missing file,
// and a file with no permissions at all.
TEST_F(MemberFileTest, UnreadableFileLeavesListEmpty) {
    MemberList list;
    ASSERT_TRUE(list.LoadMembers(write("a1,x.y\n")));

    // A folder where the file should be.
    const QString folder = m_dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_FALSE(list.LoadMembers(folder));
    EXPECT_EQ(list.MemberCount(), 0);

    EXPECT_FALSE(list.LoadMembers(m_dir.filePath(QStringLiteral("missing.txt"))));
    EXPECT_EQ(list.MemberCount(), 0);

    if (geteuid() != 0) { // root reads everything
        const QString locked = write("a1,x.y\n");
        QFile::setPermissions(locked, QFileDevice::Permissions());
        EXPECT_FALSE(list.LoadMembers(locked));
        EXPECT_EQ(list.MemberCount(), 0);
    }
}

// expected is 1 for a match and 0 otherwise.
struct MatchCase {
    const char* name;
    QString nick;
    QString address;
    QString channel;
    qint16 expected;
};

// Three entries: a long nick with a full address, a three-character nick tied to a channel, and an
// address without a dot.
const QByteArray kMembers = "# nick,address,channel\n"
                            "abcdef,user@host1.example.com\n"
                            "xyz,u@h.example.org,#only\n"
                            "nodot,plainaddress\n";

// clang-format off
const MatchCase kMatchCases[] = {
    {"SameNickSameAddress", "abcdef", "user@host1.example.com", "#a", 1},
    {"OtherHostSameDomain", "abcdef", "other@host2.example.com", "#a", 1},
    {"NickWithSuffix", "abcdXYZ", "user@host1.example.com", "#a", 1},
    {"FourCharacterNick", "abcd", "user@host1.example.com", "#a", 1},
    {"JoiningNickShorterThanFour", "abc", "user@host1.example.com", "#a", 0},
    {"FourthCharacterDiffers", "abcX", "user@host1.example.com", "#a", 0},
    {"NickCaseDiffers", "ABCDef", "user@host1.example.com", "#a", 0},
    {"DomainDiffers", "abcdef", "user@host1.example.net", "#a", 0},
    {"DomainCaseDiffers", "abcdef", "user@host1.EXAMPLE.com", "#a", 0},
    {"AnyChannelForEmptyChannel", "abcdef", "user@host1.example.com", "", 1},
    {"ShortEntryExactNick", "xyz", "v@w.example.org", "#only", 1},
    {"ShortEntryLongerNick", "xyzw", "v@w.example.org", "#only", 0},
    {"ChannelMustMatch", "xyz", "v@w.example.org", "#other", 0},
    {"ChannelCaseCounts", "xyz", "v@w.example.org", "#ONLY", 0},
    {"BothAddressesWithoutDot", "nodot", "otheraddress", "#a", 1},
    {"EntryWithoutDotJoinWithDot", "nodot", "a.b", "#a", 0},
    {"EmptyJoin", "", "", "", 0},
};
// clang-format on

class MemberMatchTest : public MemberFileTest, public testing::WithParamInterface<MatchCase> {};

// Under the default rule a nick matches when it starts with the entry's first four characters, or
// equals an entry nick shorter than four. Addresses match when their parts after the first dot are
// equal, with case counting. An entry without a channel allows any channel, and otherwise the
// channel must match exactly. For example abcdXYZ shares abcd with abcdef, and both addresses give
// example.com.
TEST_P(MemberMatchTest, IsAutoOpMember) {
    MemberList list;
    ASSERT_TRUE(list.LoadMembers(write(kMembers)));
    const MatchCase& c = GetParam();
    EXPECT_EQ(list.IsAutoOpMember(c.nick, c.address, c.channel), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemberMatchTest, testing::ValuesIn(kMatchCases),
                         [](const testing::TestParamInfo<MatchCase>& i) { return std::string(i.param.name); });

// A default-constructed list has no entries and answers 0 even for an all-empty join.
TEST(MemberListTest, EmptyListMatchesNothing) {
    const MemberList list;
    EXPECT_EQ(list.MemberCount(), 0);
    EXPECT_EQ(list.IsAutoOpMember("", "", ""), 0);
}

// Only the first dot is dropped: a..b gives .b, while a trailing dot and no dot both give the
// empty string.
TEST(DomainPartTest, TextAfterFirstDot) {
    // clang-format off
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"user@host.example.com", "example.com"},
        {"nodot", ""},
        {"trailing.", ""},
        {".leading", "leading"},
        {"", ""},
        {"a..b", ".b"},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(app::DomainPart(QString::fromLatin1(c.text)), QString::fromLatin1(c.expected)) << c.text;
}

// The member of the report and the look-alike the default rule lets in.
TEST_F(MemberFileTest, TheExactRuleRefusesTheLookAlikeTheDefaultRuleLetsIn) {
    MemberList list;
    ASSERT_TRUE(list.LoadMembers(write(
        "taro,taro@host.example.jp\ndev,*@*.example.org,#dev\n[ken]\\~,ken@a.example.jp\nqm,q?x@a.example.jp\n")));
    // clang-format off
    const struct {
        const char* who;
        const char* nick;
        const char* address;
        const char* channel;
        qint16 byDefault;
        qint16 byExact;
    } rows[] = {
        {"member",               "taro",     "taro@host.example.jp",    "#a",   1, 1},
        {"look-alike",           "taroEVIL", "mallory@evil.example.jp", "#a",   1, 0},
        {"member, other case",   "TARO",     "taro@host.example.jp",    "#a",   0, 1},
        {"glob member",          "dev",      "x@ci.example.org",        "#dev", 1, 1},
        {"glob member, channel", "dev",      "x@ci.example.org",        "#a",   0, 0},
        {"glob, other domain",   "dev",      "x@ci.example.org.evil",   "#dev", 0, 0},
        {"[]\\~ are {}|^",       "{KEN}|^",  "ken@a.example.jp",        "#a",   0, 1},
        {"address case counts",  "taro",     "TARO@host.example.jp",    "#a",   1, 0},
        {"? is no wildcard",     "qm",       "qax@a.example.jp",        "#a",   1, 0},
        {"? is itself",          "qm",       "q?x@a.example.jp",        "#a",   1, 1},
    };
    // clang-format on
    EXPECT_EQ(list.rule(), wall::AutoOpRule::Prefix) << "the default rule";
    for (const auto& r : rows)
        EXPECT_EQ(list.IsAutoOpMember(r.nick, r.address, r.channel), r.byDefault) << r.who;
    // setRule changes how later calls match without reloading the file.
    list.setRule(wall::AutoOpRule::Exact);
    for (const auto& r : rows)
        EXPECT_EQ(list.IsAutoOpMember(r.nick, r.address, r.channel), r.byExact) << r.who;
}

// A member file another user could write is not read: their nick would be
// opped.
TEST_F(MemberFileTest, PlantedFilesAreRefusedWithTheReason) {
    // Skipped unless the test can act as the nobody user, which the message says needs root.
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    const QString path = m_dir.filePath(QStringLiteral("member.txt"));
    const QByteArray folder = QFile::encodeName(m_dir.path());

    // Another user plants it in a folder open to all.
    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    // The other user makes the file, so it is theirs, in a folder that anyone may write.
    ASSERT_EQ(tolvane::test::asNobody(QStringLiteral("echo 'mallory,*' > ") + tolvane::test::shellWord(path)), 0);
    MemberList list;
    base::Refusal refused;
    EXPECT_FALSE(list.LoadMembers(path, &refused));
    EXPECT_EQ(list.MemberCount(), 0);
    // The folder is blamed, not the file: refused.path is the temporary folder, and the refused
    // load leaves the list empty, so mallory is not opped.
    EXPECT_EQ(refused.why, base::Distrust::OthersWrite);
    EXPECT_EQ(refused.path, m_dir.path());
    EXPECT_EQ(list.IsAutoOpMember("mallory", "m@evil.example", "#a"), 0);

    // The folder fixed, the file still theirs.
    ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
    // Cleared between cases so that each why comes from that load alone.
    refused = {};
    EXPECT_FALSE(list.LoadMembers(path, &refused));
    // With the folder private again, the file's owner alone is enough to refuse it.
    EXPECT_EQ(refused.why, base::Distrust::OthersOwn);

    // A link is not followed, even to a good file.
    QFile::remove(path);
    // Removing the other user's file works because the folder belongs to the test user and has no
    // sticky bit.
    const QString real = write("taro,taro@host.example.jp\n");
    const QString link = m_dir.filePath(QStringLiteral("linked.txt"));
    ASSERT_TRUE(QFile::link(real, link));
    refused = {};
    // The link is refused even though its target is the user's own file in the same folder.
    EXPECT_FALSE(list.LoadMembers(link, &refused));
    EXPECT_EQ(refused.why, base::Distrust::Link);

    // A file of the user's, in a folder of the user's: read.
    refused = {};
    // Read directly, the same file loads, and refused stays false because nothing was refused.
    EXPECT_TRUE(list.LoadMembers(real, &refused));
    EXPECT_FALSE(refused);
    EXPECT_EQ(list.MemberCount(), 1);
}

} // namespace
