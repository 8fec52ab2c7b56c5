/*
 * Tests where the program keeps its settings and member list. ConfigHome applies the XDG rule, and
 * ChooseDataFolder picks the program's own folder while it is writable and otherwise a tolvane
 * folder in the config home. makeSettingsDir makes that folder before a first save. The
 * DataFolderFiles fixture builds a program folder and a config home that is not yet made inside
 * one temporary folder, and looks at them as a system install would.
 */
#include "DataFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using app::ChooseDataFolder;
using app::ConfigHome;
using app::DataFolder;

// A relative home gives no fallback either, so the empty string comes back.
TEST(ConfigHomeTest, XdgConfigHomeOnlyWhenAbsolute) {
    struct {
        const char* name;
        const char* xdg;
        const char* home;
        const char* config;
    } rows[] = {
        {"xdg set", "/x/config", "/home/u", "/x/config"},
        {"xdg with a trailing slash", "/x/config/", "/home/u", "/x/config"},
        {"xdg unset", "", "/home/u", "/home/u/.config"},
        {"xdg relative", "config", "/home/u", "/home/u/.config"},
        {"neither absolute", "config", "home/u", ""},
        {"neither", "", "", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ConfigHome(r.xdg, r.home), QString::fromUtf8(r.config)) << r.name;
}

// Without a config home even a read-only program folder keeps the settings, and the library path
// never leaves the program folder.
TEST(ChooseDataFolderTest, ProgramFolderWhileWritableElseTheConfigFolder) {
    struct {
        const char* name;
        bool writable;
        const char* configHome;
        const char* ini;
        bool inConfig;
    } rows[] = {
        {"the user's folder (build tree, ~/.local)", true, "/home/u/.config", "/opt/t/tolvane.ini", false},
        {"a system install", false, "/home/u/.config", "/home/u/.config/tolvane/tolvane.ini", true},
        {"a system install without a home", false, "", "/opt/t/tolvane.ini", false},
    };
    for (const auto& r : rows) {
        const DataFolder f = ChooseDataFolder(QStringLiteral("/opt/t"), r.writable, QString::fromUtf8(r.configHome));
        EXPECT_EQ(f.iniPath(), QString::fromUtf8(r.ini)) << r.name;
        EXPECT_EQ(f.inConfigHome, r.inConfig) << r.name;
        EXPECT_EQ(f.libraryPath(), QStringLiteral("/opt/t/libpellum.so")) << r.name; // code stays beside the program
    }
}

class DataFolderFiles : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    QString programDir() const { return tmp.path() + QStringLiteral("/program"); }
    QString configHome() const { return tmp.path() + QStringLiteral("/home/.config"); }
    // A data folder whose program folder counts as not writable, so its settings go to the config
    // home.
    DataFolder system() const { return ChooseDataFolder(programDir(), false, configHome()); }
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(programDir())); }
    static void touch(const QString& path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    }
};

// The member list is looked for in the user's folder first, and the program folder's copy serves
// only while nothing is there.
TEST_F(DataFolderFiles, ProgramFoldersMemberListIsTheDefaultUntilTheUserHasOne) {
    touch(programDir() + QStringLiteral("/member.txt"));
    EXPECT_EQ(system().memberPath(), programDir() + QStringLiteral("/member.txt"));

    QString error;
    ASSERT_TRUE(system().makeSettingsDir(&error)) << error.toStdString();
    const QString own = configHome() + QStringLiteral("/tolvane/member.txt");
    touch(own);
    EXPECT_EQ(system().memberPath(), own);
}

// The test is for an entry of that name, not for a readable file. A link to nothing still wins, so
// a later refusal is reported instead of the program's copy being used silently.
TEST_F(DataFolderFiles, AnyEntryOfTheUsersNameCountsSoARefusedOneIsNotPassedOver) {
    QString error;
    ASSERT_TRUE(system().makeSettingsDir(&error));
    const QString own = configHome() + QStringLiteral("/tolvane/member.txt");
    ASSERT_TRUE(QFile::link(QStringLiteral("/nonexistent"), own)); // dangling: the check refuses it later
    EXPECT_EQ(system().memberPath(), own);
}

// Only folders that makeSettingsDir creates get mode 0700, and the home folder made here at 0755
// keeps its mode. The mask keeps the special bits, so a sticky or set-group-ID bit would fail the
// check too.
TEST_F(DataFolderFiles, FirstSaveMakesEachMissingFolderPrivateAndLeavesExistingOnes) {
    ASSERT_TRUE(QDir().mkpath(tmp.path() + QStringLiteral("/home")));
    ::chmod(QFile::encodeName(tmp.path() + QStringLiteral("/home")).constData(), 0755);
    QString error;
    ASSERT_TRUE(system().makeSettingsDir(&error)) << error.toStdString();
    struct stat st {};
    for (const QString& dir : {configHome(), configHome() + QStringLiteral("/tolvane")}) {
        ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0) << dir.toStdString();
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir.toStdString();
    }
    ASSERT_EQ(::stat(QFile::encodeName(tmp.path() + QStringLiteral("/home")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(system().makeSettingsDir(&error)); // a second save finds it made
}

// A file at home stops the making of .config below it, and the error names that folder.
TEST_F(DataFolderFiles, AFolderThatCannotBeMadeSaysWhich) {
    touch(tmp.path() + QStringLiteral("/home")); // a file where a folder is wanted
    QString error;
    EXPECT_FALSE(system().makeSettingsDir(&error));
    EXPECT_TRUE(error.contains(tmp.path() + QStringLiteral("/home/.config"))) << error.toStdString();
}

// With a writable program folder nothing is made, and the member path stays beside the program
// even though no file is there.
TEST_F(DataFolderFiles, TheUsersOwnFolderIsLeftAsItIs) {
    const DataFolder own = ChooseDataFolder(programDir(), true, configHome());
    QString error;
    EXPECT_TRUE(own.makeSettingsDir(&error));
    EXPECT_FALSE(QFileInfo::exists(configHome()));
    EXPECT_EQ(own.memberPath(), programDir() + QStringLiteral("/member.txt"));
}

} // namespace
