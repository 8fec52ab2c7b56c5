/*
 * Tests the settings file in two ways: through IniFile, which loads, reads, sets and saves whole
 * files, and through GetProfileString and WriteProfileString, which do one read or one write per
 * call. Reads are checked against a sample file and tables of odd inputs, and writes byte for byte
 * against the file expected afterwards. Saves are also made to fail, through a folder in the
 * file's place and through a lowered file size limit. These cases show that the old file stays and
 * no temporary file is left.
 */
#include "IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "IniFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using app::IniFile;

// buffer counts bytes, with one kept for a terminator, and a cut falls between whole characters. A
// buffer of 16 leaves 15 bytes. A buffer of 6 on a value starting with the three-byte Ｍ and
// another three-byte character leaves only Ｍ, since the second would need bytes 4 to 6. The
// default is cut the same way.
struct ReadCase {
    const char* name;
    QByteArray file;
    const char* section;
    const char* key;
    int buffer;
    QString expected; // the default is "DEF"
};

// The key TOP appears twice under POS and the first one is read, and a line starting with ';' is a
// comment. The key before any section cannot be reached even with an empty section name.
const QByteArray kSample = "; settings\n"
                           "KEY=outside any section\n"
                           "[POS]\n"
                           "TOP=150\n"
                           "EMPTY=\n"
                           "  SPACED  =  a value  \n"
                           ";LEFT=commented\n"
                           "TOP=second\n"
                           "[FONT]\n"
                           "LEFT=in another section\n"
                           "[ Blank ]\n"
                           "X=1\n";

// clang-format off
const ReadCase kReadCases[] = {
    {"Present", kSample, "POS", "TOP", 16, "150"},
    {"SectionAnyCase", kSample, "pos", "TOP", 16, "150"},
    {"KeyAnyCase", kSample, "POS", "top", 16, "150"},
    {"FirstOfTwoKeys", kSample, "POS", "TOP", 16, "150"},
    {"EmptyValueIsEmptyNotDefault", kSample, "POS", "EMPTY", 16, ""},
    {"BlanksAroundNameAndValue", kSample, "POS", "SPACED", 16, "a value"},
    {"MissingKey", kSample, "POS", "WIDTH", 16, "DEF"},
    {"MissingSection", kSample, "CONFIG", "IP", 16, "DEF"},
    {"CommentedKey", kSample, "POS", "LEFT", 16, "DEF"},
    {"KeyOfAnotherSection", kSample, "FONT", "TOP", 16, "DEF"},
    {"KeyBeforeAnySection", kSample, "", "KEY", 16, "DEF"},
    {"BlanksInsideBrackets", kSample, "blank", "X", 16, "1"},
    {"EmptyFile", "", "POS", "TOP", 16, "DEF"},
    {"CrLfFile", "[POS]\r\nTOP=150\r\nLEFT=30\r\n", "POS", "LEFT", 16, "30"},
    {"ByteOrderMark", "\xEF\xBB\xBF[POS]\nTOP=150\n", "POS", "TOP", 16, "150"},
    {"NoFinalLineEnd", "[POS]\nTOP=150", "POS", "TOP", 16, "150"},
    {"CutToBufferLessOne", "[POS]\nTOP=0123456789abcdefgh\n", "POS", "TOP", 16, "0123456789abcde"},
    {"FitsBufferLessOne", "[POS]\nTOP=0123456789abcde\n", "POS", "TOP", 16, "0123456789abcde"},
    {"CutBetweenCharacters", QStringLiteral("[F]\nN=ＭＳ ゴシック\n").toUtf8(), "F", "N", 6, QStringLiteral("Ｍ")},
    {"DefaultCutToo", "", "POS", "TOP", 3, "DE"},
    {"BufferOfOneIsEmpty", kSample, "POS", "TOP", 1, ""},
    {"BrokenByteInValue", "[POS]\nTOP=1\xff\n", "POS", "TOP", 16, QStringLiteral("1\uFFFD")},
};
// clang-format on

class IniReadTest : public IniFolder, public testing::WithParamInterface<ReadCase> {};

// The file is loaded whole, then one value is asked for with DEF as default and the case's buffer.
TEST_P(IniReadTest, Value) {
    const ReadCase& c = GetParam();
    write(c.file);
    IniFile ini;
    ASSERT_TRUE(ini.load(path()));
    EXPECT_EQ(ini.value(QString::fromLatin1(c.section), QString::fromLatin1(c.key), QStringLiteral("DEF"), c.buffer),
              c.expected);
}

// Each case is named by its name field, so the names must be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Cases, IniReadTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// An empty before means no file at all. An added line takes the file's line end, CRLF in a CRLF
// file, and a replaced line takes the plain key=value spelling. A value is cut at its first CR or
// LF. K=1 ending the file without a line end becomes K=2, still without one.
struct WriteCase {
    const char* name;
    QByteArray before;
    const char* section;
    const char* key;
    QString value;
    QByteArray after;
};

// clang-format off
const WriteCase kWriteCases[] = {
    {"NewFile", "", "S", "K", "v", "[S]\nK=v\n"},
    {"ReplacesValueKeepsEverythingElse",
     "; comment\n[A]\nx=1\n[S]\na=1\nK=old\nz=2\n[B]\ny=2\n", "S", "K", "new",
     "; comment\n[A]\nx=1\n[S]\na=1\nK=new\nz=2\n[B]\ny=2\n"},
    {"ReplaceKeepsSpellingOfFile", "[s]\n  k = old \n", "S", "K", "new", "[s]\nk=new\n"},
    {"ReplacesOnlyFirstOfTwo", "[S]\nK=1\nK=2\n", "S", "K", "3", "[S]\nK=3\nK=2\n"},
    {"AddsKeyBehindLastKeyOfSection", "[S]\na=1\n\n; next\n[T]\nb=2\n", "S", "K", "v",
     "[S]\na=1\nK=v\n\n; next\n[T]\nb=2\n"},
    {"AddsKeyToEmptySection", "[S]\n[T]\n", "S", "K", "v", "[S]\nK=v\n[T]\n"},
    {"AddsSectionAtEnd", "[A]\nx=1\n", "S", "K", "v", "[A]\nx=1\n[S]\nK=v\n"},
    {"AddsBehindLineWithoutEnd", "[A]\nx=1", "S", "K", "v", "[A]\nx=1\n[S]\nK=v\n"},
    {"AddsKeyBehindLastLineWithoutEnd", "[S]\nx=1", "S", "K", "v", "[S]\nx=1\nK=v\n"},
    {"ReplacesLastLineWithoutEnd", "[S]\nK=1", "S", "K", "2", "[S]\nK=2"},
    // A lone CR ending the file was read as a line end: it is one still.
    {"AddsBehindLastLineEndingInLoneCr", "[S]\nA=v\r", "S", "K", "x", "[S]\nA=v\nK=x\n"},
    {"ReplacesLastLineEndingInLoneCr", "[S]\nK=1\r", "S", "K", "2", "[S]\nK=2"},
    {"FollowsCrLf", "[S]\r\na=1\r\n", "S", "K", "v", "[S]\r\na=1\r\nK=v\r\n"},
    {"NewSectionInCrLfFile", "[A]\r\nx=1\r\n", "S", "K", "v", "[A]\r\nx=1\r\n[S]\r\nK=v\r\n"},
    {"KeepsByteOrderMark", "\xEF\xBB\xBF[S]\nK=1\n", "S", "K", "2", "\xEF\xBB\xBF[S]\nK=2\n"},
    {"EmptyValue", "[S]\nK=1\n", "S", "K", "", "[S]\nK=\n"},
    {"ValueWrittenAsGiven", "", "S", "K", "  spaced ; not a comment  ", "[S]\nK=  spaced ; not a comment  \n"},
    {"LineBreakEndsValue", "[POS]\nTOP=1\n", "CONFIG", "IP", "1.2.3.4\n[POS]\nTOP=-5",
     "[POS]\nTOP=1\n[CONFIG]\nIP=1.2.3.4\n"},
    {"CarriageReturnEndsValue", "", "S", "K", "a\rb", "[S]\nK=a\n"},
    {"JapaneseValue", "", "FONT", "NAME", QStringLiteral("ＭＳ ゴシック"), QStringLiteral("[FONT]\nNAME=ＭＳ ゴシック\n").toUtf8()},
    {"BrokenBytesElsewhereKept", "[X]\nk=\xff\xfe\n[S]\nK=1\n", "S", "K", "2", "[X]\nk=\xff\xfe\n[S]\nK=2\n"},
};
// clang-format on

class IniWriteTest : public IniFolder, public testing::WithParamInterface<WriteCase> {};

// The file is written only for a non-empty before, so NewFile starts with none; the folder must
// then hold just tolvane.ini.
TEST_P(IniWriteTest, FileBytes) {
    const WriteCase& c = GetParam();
    if (!c.before.isEmpty())
        write(c.before);
    ASSERT_TRUE(app::WriteProfileString(path(), QString::fromLatin1(c.section), QString::fromLatin1(c.key), c.value));
    EXPECT_EQ(read(), c.after);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("tolvane.ini")}) << "temporary file left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, IniWriteTest, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

using IniFolderTest = IniFolder;

// Section and key match whatever their case, so the second setValue replaces the first and keeps
// the first spelling; an empty value still writes the key.
TEST_F(IniFolderTest, WrittenValueReadsBack) {
    IniFile ini;
    ASSERT_TRUE(ini.load(path()));
    ini.setValue(QStringLiteral("POS"), QStringLiteral("TOP"), QStringLiteral("150"));
    ini.setValue(QStringLiteral("pos"), QStringLiteral("top"), QStringLiteral("300"));
    ini.setValue(QStringLiteral("POS"), QStringLiteral("LEFT"), QString());
    ASSERT_TRUE(ini.save(path()));

    EXPECT_EQ(read(), QByteArray("[POS]\nTOP=300\nLEFT=\n"));
    EXPECT_EQ(app::GetProfileString(path(), QStringLiteral("POS"), QStringLiteral("TOP"), "D", 16), "300");
    EXPECT_EQ(app::GetProfileString(path(), QStringLiteral("POS"), QStringLiteral("LEFT"), "D", 16), "");
}

// Loading a missing file succeeds with nothing in it, so every read gives the default.
TEST_F(IniFolderTest, MissingFileGivesDefaults) {
    IniFile ini;
    EXPECT_TRUE(ini.load(path()));
    EXPECT_EQ(ini.value(QStringLiteral("POS"), QStringLiteral("TOP"), QStringLiteral("10"), 16), "10");
    EXPECT_TRUE(entries().isEmpty()) << "reading must not create the file";
}

// After the failed save the folder at the path is still a folder, and nothing else has been added
// beside it.
TEST_F(IniFolderTest, FailedSaveLeavesNothingBehind) {
    // The file's name is taken by a folder: the rename cannot replace it.
    ASSERT_TRUE(QDir().mkpath(path()));
    IniFile ini;
    ini.setValue(QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("v"));
    EXPECT_FALSE(ini.save(path()));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("tolvane.ini")});
    EXPECT_TRUE(QFileInfo(path()).isDir());

    // A folder that does not exist.
    EXPECT_FALSE(app::WriteProfileString(m_dir.filePath(QStringLiteral("no/such/tolvane.ini")), QStringLiteral("S"),
                                         QStringLiteral("K"), QStringLiteral("v")));
}

// The file mixes CRLF with a closing lone CR. Each write keeps A readable, turns that CR into the
// file's CRLF once a line follows it, and adds its own key with CRLF too.
TEST_F(IniFolderTest, WhatIsReadIsWhatIsKeptAcrossSaves) {
    write("[S]\r\nA=v\r");
    for (const char* key : {"B", "C", "D"}) {
        ASSERT_TRUE(
            app::WriteProfileString(path(), QStringLiteral("S"), QString::fromLatin1(key), QStringLiteral("x")));
        EXPECT_EQ(app::GetProfileString(path(), QStringLiteral("S"), QStringLiteral("A"), "D", 16), "v") << key;
    }
    EXPECT_EQ(read(), QByteArray("[S]\r\nA=v\r\nB=x\r\nC=x\r\nD=x\r\n"));
}

// A disk that fills up while the file is written: the write fails part way,
// as on a full disk, through the process's file size limit.
class FullDiskTest : public IniFolder {
protected:
    // SIGXFSZ is ignored so that writing past the limit fails with an error instead of ending the
    // process.
    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &m_saved), 0);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    }
    // Both the limit and the handler are put back, even when an assertion stopped the test early.
    void TearDown() override {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    // Lowers only the soft limit, which the process can raise again up to the saved hard limit.
    void fillUpAfter(rlim_t bytes) {
        rlimit lim = m_saved;
        lim.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    }

    rlimit m_saved{};
    void (*m_oldHandler)(int) = nullptr;
};

// The new text is longer than the old file, so even room for old.size() bytes cannot hold it. At
// 0, 16 and that size the save fails and the old bytes stay.
TEST_F(FullDiskTest, SaveThatCannotBeWrittenWholeKeepsTheOldFile) {
    const QByteArray old = "[POS]\nTOP=150\nLEFT=30\nWIDTH=5925\nHEIGHT=3720\n[CONFIG]\nIP=127.0.0.1\n";
    write(old);
    QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    IniFile ini;
    ASSERT_TRUE(ini.load(path()));
    ini.setValue(QStringLiteral("FONT"), QStringLiteral("NAME"), QStringLiteral("a font name long enough to fill"));

    for (rlim_t room : {rlim_t(0), rlim_t(16), rlim_t(old.size())}) {
        fillUpAfter(room);
        EXPECT_FALSE(ini.save(path())) << "room for " << room << " bytes";
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        EXPECT_EQ(read(), old) << room;
        EXPECT_EQ(entries(), QStringList{QStringLiteral("tolvane.ini")}) << "temporary file left behind";
    }

    // With room again the save goes through and keeps the file's permissions.
    ASSERT_TRUE(ini.save(path()));
    // toBytes gives the text a save writes, so the file must hold exactly that.
    EXPECT_EQ(read(), ini.toBytes());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    // Mode 0640 was set on the old file before any save, so the saved file has taken over the old
    // permissions.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A file that cannot be read is not replaced, since writing one key would otherwise lose the keys
// that could not be read. Root can read it anyway, hence the skip.
TEST_F(IniFolderTest, UnreadableFileIsNotOverwritten) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    write("[KEEP]\nx=1\n");
    QFile::setPermissions(path(), QFileDevice::WriteOwner);
    EXPECT_FALSE(app::WriteProfileString(path(), QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("v")));
    QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Read permission comes back first so that the check can read the bytes.
    EXPECT_EQ(read(), QByteArray("[KEEP]\nx=1\n"));
}

} // namespace
