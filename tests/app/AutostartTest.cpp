/*
 * Checks the autostart helpers through tables of cases. AutostartFile works out where the menu
 * entry lies from an XDG config home and a home folder. DesktopExecArgument turns a program path
 * into the text of the Exec key, AutostartEntry builds the entry itself, and SetAutostart writes
 * or removes that entry and returns a status with a message. The SetAutostartTest fixture hands
 * its temporary folder over as the config home with no home folder, so every entry it sets lies in
 * that folder's autostart subfolder. Each row starts from a cleared folder, so an obstacle planted
 * by one row never reaches the next.
 */
#include "Autostart.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

using app::AutostartEntry;
using app::AutostartFile;
using app::DesktopExecArgument;
using app::SetAutostart;

// A config home is taken only when it is absolute, and a trailing slash is dropped. Otherwise the
// home folder's .config is used, and when neither gives an absolute folder the answer is the empty
// string, as in the last three rows.
TEST(AutostartFileTest, FollowsXdgConfigHomeOnlyWhenItIsAbsolute) {
    struct {
        const char* name;
        const char* xdg;
        const char* home;
        const char* file;
    } rows[] = {
        {"xdg set", "/x/config", "/home/u", "/x/config/autostart/tolvane.desktop"},
        {"xdg with a trailing slash", "/x/config/", "/home/u", "/x/config/autostart/tolvane.desktop"},
        {"xdg unset", "", "/home/u", "/home/u/.config/autostart/tolvane.desktop"},
        {"xdg relative", "config", "/home/u", "/home/u/.config/autostart/tolvane.desktop"},
        {"home only, relative xdg", "config", "", ""},
        {"neither", "", "", ""},
        {"home relative", "", "home/u", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(AutostartFile(r.xdg, r.home), QString::fromUtf8(r.file)) << r.name;
}

// Read through the C escapes once, the dollar row expects the path in double quotes with two
// backslashes before the dollar. Inside quotes a reserved character takes a backslash, and the
// key's string escaping then doubles every backslash, so a backslash in the path becomes four. A
// percent sign is doubled wherever it stands, but alone it needs no quotes, and non-ASCII text
// passes through unchanged.
TEST(DesktopExecArgumentTest, QuotesReservedCharactersAndDoublesPercent) {
    // The right column is the key's text as written to the file.
    struct {
        const char* name;
        const char* path;
        const char* exec;
    } rows[] = {
        {"plain", "/opt/tolvane/tolvane", "/opt/tolvane/tolvane"},
        {"blank", "/home/a b/tolvane", "\"/home/a b/tolvane\""},
        {"percent alone needs no quotes", "/x/100%/tolvane", "/x/100%%/tolvane"},
        {"dollar", "/x/$HOME/tolvane", "\"/x/\\\\$HOME/tolvane\""},
        {"double quote", "/x/a\"b/tolvane", "\"/x/a\\\\\"b/tolvane\""},
        {"backslash", "/x/a\\b/tolvane", "\"/x/a\\\\\\\\b/tolvane\""},
        {"backtick", "/x/a`b/tolvane", "\"/x/a\\\\`b/tolvane\""},
        {"single quote", "/x/it's/tolvane", "\"/x/it's/tolvane\""},
        {"semicolon and blank and percent", "/x/a; b%/tolvane", "\"/x/a; b%%/tolvane\""},
        {"line break", "/x/a\nb/tolvane", "\"/x/a\\nb/tolvane\""},
        {"non-ASCII", "/home/ユーザー/tolvane", "/home/ユーザー/tolvane"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(DesktopExecArgument(QString::fromUtf8(r.path)).toStdString(), r.exec) << r.name;
}

// The key "name" of an entry's text; "-" when absent.
QByteArray key(const QByteArray& entry, const QByteArray& name) {
    // Splits on line feeds only and compares the name followed by '=', so asking for Comment never
    // matches a Comment[ja] line; the first matching line wins and the rest of that line is the
    // value.
    for (const QByteArray& line : entry.split('\n'))
        if (line.startsWith(name + '='))
            return line.mid(name.size() + 1);
    // No expected value is "-", so a key present with an empty value is told apart from a missing
    // one.
    return "-";
}

// The entry opens with its group header and ends in a line feed, and Exec holds the path unquoted
// because the path has no reserved character.
TEST(AutostartEntryTest, IsTheMenuEntryStartingTheGivenProgram) {
    const QByteArray entry = AutostartEntry("/home/u/.local/lib/tolvane/tolvane");
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n")) << entry.toStdString();
    EXPECT_TRUE(entry.endsWith('\n'));
    EXPECT_EQ(key(entry, "Exec"), "/home/u/.local/lib/tolvane/tolvane");
    EXPECT_EQ(key(entry, "X-GNOME-Autostart-enabled"), "true");
    EXPECT_EQ(key(entry, "Type"), "Application");
    EXPECT_EQ(key(entry, "Name"), "Tolvane");
    EXPECT_EQ(key(entry, "Icon"), "tolvane");
    EXPECT_NE(key(entry, "Comment"), "-");
    EXPECT_NE(key(entry, "Comment[ja]"), "-");
    // An '@' left anywhere in the text means a placeholder of the menu entry was not replaced.
    EXPECT_FALSE(entry.contains('@')) << "a placeholder of the menu entry is left:\n" << entry.toStdString();
    // Counting the key with the line feed before it finds every Exec line except one on the first
    // line, which is the header anyway; exactly one means the program is named once.
    EXPECT_EQ(entry.count("\nExec="), 1);
}

// Public: the rows of a table plant their obstacles through it.
class SetAutostartTest : public testing::Test {
public:
    // With the temporary folder as config home and no home folder, the entry is
    // <temp>/autostart/tolvane.desktop, by the rule of the first table.
    QString file() const { return AutostartFile(m_config.path(), QString()); }
    QString folder() const { return m_config.filePath("autostart"); }
    // A file outside the autostart folder that the link rows point at; every row checks it still
    // holds kept, so removing a link must not touch its target.
    QString elsewhere() const { return m_config.filePath("elsewhere.desktop"); }

    // Makes the parent folders first so a row can plant a file below a missing folder; the ASSERT
    // ends only this helper, not the test.
    void writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Gives (absent) for a missing or unreadable file, which never equals an entry's text.
    QByteArray read() const {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(absent)");
    }

    QTemporaryDir m_config;
};

constexpr char kProgram[] = "/opt/tolvane/lib/tolvane/tolvane";

// Every row clears and remakes the autostart folder and runs its obstacle. It then expects status
// 0, a message with its phrase and the entry's path, and either the entry or nothing at that path.
// It also expects no other file in the folder and the outside file untouched.
TEST_F(SetAutostartTest, OnWritesTheEntryOffRemovesIt) {
    struct {
        const char* name;
        std::function<void(SetAutostartTest*)> before;
        const char* value;
        int status;
        bool entryAfter;
        const char* says;
    } rows[] = {
        {"on, no folder yet", nullptr, "on", 0, true, "autostart is on"},
        {"on over an older entry",
         [](SetAutostartTest* t) { t->writeFile(t->file(), "[Desktop Entry]\nExec=/old/tolvane\n"); }, "on", 0, true,
         "autostart is on"},
        {"off with an entry", [](SetAutostartTest* t) { t->writeFile(t->file(), "x"); }, "off", 0, false, "removed"},
        {"off without an entry", nullptr, "off", 0, false, "was not there"},
        {"off without even the folder", [](SetAutostartTest* t) { QDir(t->m_config.path()).rmdir("autostart"); }, "off",
         0, false, "was not there"},
        // A link at the entry's path goes, and what it points at stays.
        {"off with a link to a file elsewhere", [](SetAutostartTest* t) { QFile::link(t->elsewhere(), t->file()); },
         "off", 0, false, "removed"},
        {"off with a link to nothing", [](SetAutostartTest* t) { QFile::link(t->folder() + "/gone", t->file()); },
         "off", 0, false, "removed"},
    };
    // Written once, outside the folder that each row clears.
    writeFile(elsewhere(), "kept");
    for (const auto& r : rows) {
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        if (r.before)
            r.before(this);
        const app::AutostartOutcome outcome = SetAutostart(r.value, file(), kProgram);
        EXPECT_EQ(outcome.status, r.status) << r.name << ": " << outcome.message.toStdString();
        EXPECT_TRUE(outcome.message.contains(r.says)) << r.name << ": " << outcome.message.toStdString();
        EXPECT_TRUE(outcome.message.contains(file())) << r.name << ": " << outcome.message.toStdString();
        // Absence is also checked as a link, because QFileInfo::exists follows links and so is
        // false for a link to nothing.
        if (r.entryAfter)
            EXPECT_EQ(read(), AutostartEntry(kProgram)) << r.name;
        else
            EXPECT_FALSE(QFileInfo::exists(file()) || QFileInfo(file()).isSymLink()) << r.name;
        EXPECT_FALSE(QFileInfo(file()).isSymLink()) << r.name;
        // The entry is written through a temporary file, which must not stay.
        const QStringList left =
            QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // Hidden and system entries are listed too, so a dot-named temporary file left by the
        // write would show up here.
        EXPECT_EQ(left, r.entryAfter ? QStringList{"tolvane.desktop"} : QStringList{}) << r.name;
        QFile target(elsewhere());
        EXPECT_TRUE(target.open(QIODevice::ReadOnly) && target.readAll() == "kept") << r.name;
    }
}

// Only the exact lowercase words on and off are accepted. Other case, blanks on either side, empty
// text and other words all give status 2 with the usage phrase, and the old file stays as it was.
TEST_F(SetAutostartTest, BadValuesAreRefusedWithStatusTwoAndTouchNothing) {
    writeFile(file(), "kept");
    for (const char* value : {"", "ON", "Off", "yes", "1", "on ", " off", "onoff"}) {
        const app::AutostartOutcome outcome = SetAutostart(value, file(), kProgram);
        EXPECT_EQ(outcome.status, 2) << '"' << value << '"';
        EXPECT_TRUE(outcome.message.contains("on or off")) << outcome.message.toStdString();
        EXPECT_EQ(read(), "kept") << '"' << value << '"';
    }
}

// Each row may plant an obstacle and picks the path to pass through where. All rows expect status
// 1 and a single-line message that starts with the program's name and gives the reason.
TEST_F(SetAutostartTest, WhatCannotBeWrittenOrRemovedIsStatusOneWithTheReason) {
    struct {
        const char* name;
        std::function<void(SetAutostartTest*)> before; // may plant an obstacle
        // A plain function of the fixture, since some rows pass a path other than file(): one
        // under a file named up, or the empty path standing for no home.
        QString (*where)(const SetAutostartTest*);
        const char* value;
        const char* program;
        const char* says;
    } rows[] = {
        // A plain file where the autostart folder should be: even root
        // cannot make the folder.
        {"the folder is a file", [](SetAutostartTest* t) { t->writeFile(t->m_config.filePath("autostart"), "x"); },
         [](const SetAutostartTest* t) { return t->file(); }, "on", kProgram, "cannot make the folder"},
        {"a folder above is a file", [](SetAutostartTest* t) { t->writeFile(t->m_config.filePath("up"), "x"); },
         [](const SetAutostartTest* t) { return AutostartFile(t->m_config.filePath("up/config"), {}); }, "on", kProgram,
         "cannot make the folder"},
        {"the entry's name is a folder, on", [](SetAutostartTest* t) { QDir().mkpath(t->file() + "/inside"); },
         [](const SetAutostartTest* t) { return t->file(); }, "on", kProgram, "cannot write"},
        {"the entry's name is a folder, off", [](SetAutostartTest* t) { QDir().mkpath(t->file() + "/inside"); },
         [](const SetAutostartTest* t) { return t->file(); }, "off", kProgram, "cannot remove"},
        {"no home", nullptr, [](const SetAutostartTest*) { return QString(); }, "on", kProgram, "HOME"},
        {"the program is unknown", nullptr, [](const SetAutostartTest* t) { return t->file(); }, "on", "",
         "where this program lies"},
    };
    for (const auto& r : rows) {
        QDir dir(m_config.path());
        // Clears the whole temporary folder, hidden entries too, removing folders recursively and
        // files singly, so a file planted as autostart or up in one row is gone for the next.
        for (const QString& e : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            QFileInfo(dir.filePath(e)).isDir() ? QDir(dir.filePath(e)).removeRecursively() : dir.remove(e);
        if (r.before)
            r.before(this);
        // The program row passes an empty program path, standing for a program whose location is
        // unknown.
        const app::AutostartOutcome outcome = SetAutostart(r.value, r.where(this), r.program);
        EXPECT_EQ(outcome.status, 1) << r.name << ": " << outcome.message.toStdString();
        EXPECT_TRUE(outcome.message.startsWith("tolvane: ")) << r.name;
        EXPECT_TRUE(outcome.message.contains(r.says)) << r.name << ": " << outcome.message.toStdString();
        EXPECT_FALSE(outcome.message.contains('\n')) << r.name;
    }
}

} // namespace
