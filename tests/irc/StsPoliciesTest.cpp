// The STS policy file kept as carefully as the settings file: what others
// could put in its place (a symlink, a FIFO, a folder left open, junk) is
// refused and said, never followed, waited on or passed over in silence.

#include "StsPolicies.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace irc;

namespace {

constexpr qint64 kNow = 1'800'000'000;

struct StsFile : testing::Test {
    QTemporaryDir home;
    QString folder() const { return home.filePath("tolvane"); }
    QString path() const { return home.filePath("tolvane/sts"); }
    QStringList reported;
    StsPolicies::Reporter reporter() {
        return [this](const QString& e) { reported << e; };
    }
    static mode_t modeOf(const QString& p) {
        struct stat st {};
        ::lstat(QFile::encodeName(p).constData(), &st);
        return st.st_mode & 07777;
    }
    void write(const QString& p, const QByteArray& bytes) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

TEST_F(StsFile, FolderAndFileAreTheUsersAloneAndAPolicySurvivesARestart) {
    {
        StsPolicies p(path(), kNow, reporter());
        p.set("IRC.Example.org", 6697, 3600, kNow);
        EXPECT_TRUE(p.error().isEmpty()) << p.error().toStdString();
    }
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(path()), 0600u);
    StsPolicies again(path(), kNow + 10, reporter());
    EXPECT_EQ(again.portFor("irc.example.ORG", kNow + 10), 6697);
    EXPECT_EQ(again.portFor("irc.example.org", kNow + 3599), 6697);
    EXPECT_EQ(again.portFor("irc.example.org", kNow + 3600), std::nullopt);
    // A policy that ran out is not read back; duration 0 drops one kept.
    again.set("other.example.org", 6697, 60, kNow + 10);
    EXPECT_EQ(StsPolicies(path(), kNow + 70).size(), 1);
    again.set("OTHER.example.org", 6697, 0, kNow + 20);
    EXPECT_EQ(again.portFor("other.example.org", kNow + 20), std::nullopt);
    EXPECT_EQ(StsPolicies(path(), kNow + 20).portFor("other.example.org", kNow + 20), std::nullopt);
    EXPECT_EQ(StsPolicies(path(), kNow + 20).portFor("irc.example.org", kNow + 20), 6697);
    EXPECT_TRUE(reported.isEmpty()) << reported.join('\n').toStdString();
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files | QDir::Hidden).filter("tmp").isEmpty());
}

TEST_F(StsFile, ASymlinkInItsPlaceIsNeitherReadNorWrittenThrough) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    ::chmod(QFile::encodeName(folder()).constData(), 0700);
    const QString victim = home.filePath("victim.txt");
    write(victim, "the user's own file\n");
    ASSERT_TRUE(QFile::link(victim, path()));
    StsPolicies p(path(), kNow, reporter());
    EXPECT_TRUE(p.error().contains("symbolic link")) << p.error().toStdString();
    p.set("irc.example.org", 6697, 3600, kNow);
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    EXPECT_EQ(v.readAll(), "the user's own file\n");
    EXPECT_FALSE(QFileInfo(path()).isSymLink()); // replaced by a file of its own
    EXPECT_EQ(StsPolicies(path(), kNow).portFor("irc.example.org", kNow), 6697);
    EXPECT_FALSE(reported.isEmpty());
}

TEST_F(StsFile, NothingButARegularFileOfTheUsersIsRead) {
    const struct {
        const char* name;
        std::function<void(const QString&)> make;
        QString error;
    } cases[] = {
        {"fifo", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); },
         "not a regular file"},
        {"folder", [](const QString& p) { ASSERT_TRUE(QDir().mkpath(p)); }, "not a regular file"},
        {"someone_elses",
         [this](const QString& p) {
             write(p, "irc.example.org 6697 1800003600\n");
             ASSERT_EQ(::chown(QFile::encodeName(p).constData(), 65534, 65534), 0);
         },
         "belongs to another user (nobody, uid 65534)"},
    };
    for (const auto& c : cases) {
        QDir(folder()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder()));
        ::chmod(QFile::encodeName(folder()).constData(), 0700);
        c.make(path());
        reported.clear();
        // A FIFO would block an ordinary open until a writer came: this returns.
        StsPolicies p(path(), kNow, reporter());
        EXPECT_TRUE(p.error().contains(c.error)) << c.name << ": " << p.error().toStdString();
        EXPECT_EQ(reported.size(), 1) << c.name;
        EXPECT_EQ(p.portFor("irc.example.org", kNow), std::nullopt) << c.name;
    }
}

TEST_F(StsFile, AFolderOpenToOthersOrClosedToTheUserIsSaid) {
    for (const mode_t m : {mode_t(0000), mode_t(0777), mode_t(0722)}) {
        QDir(folder()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder()));
        ::chmod(QFile::encodeName(folder()).constData(), m);
        reported.clear();
        StsPolicies p(path(), kNow, reporter());
        p.set("irc.example.org", 6697, 3600, kNow);
        EXPECT_TRUE(p.error().contains("its folder")) << m << ": " << p.error().toStdString();
        EXPECT_EQ(reported.size(), 2) << m; // the load and the save
        ::chmod(QFile::encodeName(folder()).constData(), 0700);
        EXPECT_FALSE(QFile::exists(path())) << m;
    }
}

// A folder further up that anyone may write to (and that is not sticky)
// could have the policy folder swapped: nothing is read or written there.
TEST_F(StsFile, AFolderAboveOpenToOthersIsSaid) {
    const QString open = home.filePath("open");
    ASSERT_TRUE(QDir().mkpath(open));
    ::chmod(QFile::encodeName(open).constData(), 0777);
    const QString under = open + "/tolvane/sts";
    StsPolicies p(under, kNow, reporter());
    p.set("irc.example.org", 6697, 3600, kNow);
    EXPECT_TRUE(p.error().contains(open + " can be written by other users (mode 0777)")) << p.error().toStdString();
    EXPECT_EQ(reported.size(), 2); // the load and the save
    EXPECT_FALSE(QFile::exists(under));
}

TEST_F(StsFile, JunkIsPrunedBeforeTheBoundAndABoundThatBitesIsSaid) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    ::chmod(QFile::encodeName(folder()).constData(), 0700);
    QByteArray junk;
    for (int i = 0; i < 3000; ++i) // expired, broken, or out of range
        junk += "old" + QByteArray::number(i) + ".example 6697 " + QByteArray::number(kNow - 1) + "\n" +
                "broken line " + QByteArray::number(i) + "\n" + "bad" + QByteArray::number(i) + ".example 0 " +
                QByteArray::number(kNow + 60) + "\n";
    write(path(), junk + "irc.example.org 6697 " + QByteArray::number(kNow + 3600) + "\n");
    {
        StsPolicies p(path(), kNow, reporter());
        EXPECT_EQ(p.portFor("irc.example.org", kNow), 6697);
        EXPECT_EQ(p.size(), 1);
        EXPECT_TRUE(reported.isEmpty()) << reported.join('\n').toStdString();
    }
    // Live junk beyond the bound: the policies that hold longest stay, and it is said.
    junk.clear();
    for (int i = 0; i < 1500; ++i)
        junk += "j" + QByteArray::number(i) + ".example 6697 " + QByteArray::number(kNow + 60) + "\n";
    write(path(), "irc.example.org 6697 " + QByteArray::number(kNow + 86400) + "\n" + junk);
    reported.clear();
    StsPolicies p(path(), kNow, reporter());
    EXPECT_EQ(p.portFor("irc.example.org", kNow), 6697);
    EXPECT_EQ(p.size(), StsPolicies::MaxPolicies);
    ASSERT_EQ(reported.size(), 1);
    EXPECT_TRUE(reported[0].contains("policies")) << reported[0].toStdString();
    // A file over the size bound is said too.
    write(path(), QByteArray(2 << 20, '#'));
    reported.clear();
    StsPolicies big(path(), kNow, reporter());
    EXPECT_TRUE(big.error().contains("larger than 1 MiB")) << big.error().toStdString();
}

} // namespace
