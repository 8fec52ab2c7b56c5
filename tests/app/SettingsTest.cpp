/*
 * Tests loading and saving the INI settings file in a temporary folder provided by IniFolder. It
 * covers defaults for a missing file, validation and byte limits at load, and the layout and key
 * order of a save. It also covers how a shutdown chooses which geometry to write, the EXACTOP flag
 * and the ZEVA section. Finally, it checks the refusal to follow a symbolic link or to write into
 * a folder others can write to. LoadSettings returns texts, not numbers, so cases compare strings,
 * and SaveSettings edits the existing file rather than replacing it.
 */
#include "Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "IniFolder.h"
#include "OtherUser.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

using app::FontValues;
using app::GeometryTwips;
using app::LoadSettings;
using app::SaveSettings;
using app::Settings;

using SettingsFolderTest = IniFolder;

// The width and height defaults here are also the smallest values a load accepts.
TEST_F(SettingsFolderTest, FirstStartUsesDefaults) {
    const app::LoadedSettings l = LoadSettings(path());
    EXPECT_EQ(l.settings.PosTop, "10");
    EXPECT_EQ(l.settings.PosLeft, "10");
    EXPECT_EQ(l.settings.PosWidth, "5925");
    EXPECT_EQ(l.settings.PosHeight, "3720");
    EXPECT_EQ(l.settings.DestIp, "127.0.0.1");
    EXPECT_EQ(l.font.Name, QStringLiteral("ＭＳ ゴシック"));
    EXPECT_EQ(l.font.Size, "9");
    EXPECT_EQ(l.font.Bold, "0");
    EXPECT_EQ(l.font.Italic, "0");
    EXPECT_EQ(l.font.Under, "0");
    EXPECT_EQ(l.font.Strike, "0");
    EXPECT_EQ(l.font.Color, "0");
    EXPECT_EQ(l.font.BkColor, "16777215");
}

struct LoadCase {
    const char* name;
    QByteArray file;
    QString top;
    QString left;
    QString width;
    QString height;
    QString destIp;
};

// clang-format off
const LoadCase kLoadCases[] = {
    {"StoredValues", "[POS]\nTOP=150\nLEFT=300\nWIDTH=9000\nHEIGHT=6000\n[CONFIG]\nIP=10.0.0.1\n", "150", "300", "9000",
     "6000", "10.0.0.1"},
    {"NamesAnyCase", "[pos]\ntop=150\n[Config]\nIp=10.0.0.1\n", "150", "10", "5925", "3720", "10.0.0.1"},
    {"NegativeTop", "[POS]\nTOP=-100\n", "10", "10", "5925", "3720", "127.0.0.1"},
    {"NegativeLeft", "[POS]\nLEFT=-1\n", "10", "10", "5925", "3720", "127.0.0.1"},
    {"ZeroTopStays", "[POS]\nTOP=0\nLEFT=0\n", "0", "0", "5925", "3720", "127.0.0.1"},
    {"WidthBelowMinimum", "[POS]\nWIDTH=5924\n", "10", "10", "5925", "3720", "127.0.0.1"},
    {"WidthAtMinimumStays", "[POS]\nWIDTH=5925\n", "10", "10", "5925", "3720", "127.0.0.1"},
    {"WidthAboveStays", "[POS]\nWIDTH=5926\n", "10", "10", "5926", "3720", "127.0.0.1"},
    {"HeightBelowMinimum", "[POS]\nHEIGHT=100\n", "10", "10", "5925", "3720", "127.0.0.1"},
    {"HeightFractionBelow", "[POS]\nHEIGHT=3719.5\n", "10", "10", "5925", "3720", "127.0.0.1"},
    {"EmptyWidthBecomesMinimum", "[POS]\nWIDTH=\n", "10", "10", "5925", "3720", "127.0.0.1"},
    {"EmptyTopStaysEmpty", "[POS]\nTOP=\n", "", "10", "5925", "3720", "127.0.0.1"},
    {"TrailingLettersKept", "[POS]\nWIDTH=6000abc\nTOP=20px\n", "20px", "10", "6000abc", "3720", "127.0.0.1"},
    {"LettersOnlyTopKept", "[POS]\nTOP=abc\n", "abc", "10", "5925", "3720", "127.0.0.1"},
    {"LettersOnlyWidthReplaced", "[POS]\nWIDTH=abc\n", "10", "10", "5925", "3720", "127.0.0.1"},
    {"NegativeWithLetters", "[POS]\nLEFT=-5x\n", "10", "10", "5925", "3720", "127.0.0.1"},
    {"ValueCutTo15Bytes", "[POS]\nTOP=1234567890123456789\n", "123456789012345", "10", "5925", "3720", "127.0.0.1"},
    {"AddressCutTo15Bytes", "[CONFIG]\nIP=192.168.100.200x\n", "10", "10", "5925", "3720", "192.168.100.200"},
    {"AddressSpacesInsideKept", "[CONFIG]\nIP=1 2\n", "10", "10", "5925", "3720", "1 2"},
    {"EmptyAddress", "[CONFIG]\nIP=\n", "10", "10", "5925", "3720", ""},
};
// clang-format on

class LoadSettingsTest : public SettingsFolderTest, public testing::WithParamInterface<LoadCase> {};

// Section and key names match in any case. Top and left under 0 become 10, and width and height
// under 5925 and 3720 are raised to them, with 3719.5 counting as below. The check goes by the
// leading number: 6000abc counts as 6000 and is kept as written, and -5x counts as negative. A
// text with no number, such as abc or an empty one, passes as a top but not as a width. Every
// value, the address included, is cut to 15 bytes.
TEST_P(LoadSettingsTest, ValidatedGeometryAndAddress) {
    const LoadCase& c = GetParam();
    write(c.file);
    const Settings s = LoadSettings(path()).settings;
    EXPECT_EQ(s.PosTop, c.top);
    EXPECT_EQ(s.PosLeft, c.left);
    EXPECT_EQ(s.PosWidth, c.width);
    EXPECT_EQ(s.PosHeight, c.height);
    EXPECT_EQ(s.DestIp, c.destIp);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadSettingsTest, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// Font keys are read into fixed buffers and returned unparsed. NAME keeps 127 of 130 bytes,
// BKCOLOR keeps 15 of 17 digits, and True or -1 come back as written.
TEST_F(SettingsFolderTest, FontTextsReadThroughTheirBuffers) {
    const QByteArray longName(130, 'N');
    write("[FONT]\nNAME=" + longName +
          "\nSIZE=10.5\nBOLD=True\nITALIC=1\nUNDER=False\nSTRIKE=-1\nCOLOR=255\n"
          "BKCOLOR=12345678901234567\n");
    const app::FontTexts f = LoadSettings(path()).font;
    EXPECT_EQ(f.Name, QString(127, 'N'));
    EXPECT_EQ(f.Size, "10.5");
    EXPECT_EQ(f.Bold, "True");
    EXPECT_EQ(f.Italic, "1");
    EXPECT_EQ(f.Under, "False");
    EXPECT_EQ(f.Strike, "-1");
    EXPECT_EQ(f.Color, "255");
    EXPECT_EQ(f.BkColor, "123456789012345");
}

// 42 characters fill 126 bytes. The one byte left of the 43rd character is dropped rather than
// decoded into a broken character.
TEST_F(SettingsFolderTest, JapaneseNameCutBetweenCharacters) {
    // 43 three-byte characters: 127 bytes hold 42 of them.
    const QString name(43, QChar(0x30B4));
    write("[FONT]\nNAME=" + name.toUtf8() + "\n");
    EXPECT_EQ(LoadSettings(path()).font.Name, QString(42, QChar(0x30B4)));
}

// The file defaults as values: 9 points, all styles off, black text (0) on white (16777215).
const FontValues kDefaultFont{QStringLiteral("ＭＳ ゴシック"), 9, false, false, false, false, 0, 16777215};

TEST_F(SettingsFolderTest, FirstShutdownWritesAllThirteenKeys) {
    // Into a missing file, a save writes POS, FONT and CONFIG in that order with LF endings.
    // Booleans are written as False or True and the size in its shortest form.
    ASSERT_TRUE(SaveSettings(path(), Settings{}, 0, GeometryTwips{150, 150, 5925, 3720}, kDefaultFont));
    EXPECT_EQ(read(), QStringLiteral("[POS]\nTOP=150\nLEFT=150\nWIDTH=5925\nHEIGHT=3720\n"
                                     "[FONT]\nNAME=ＭＳ ゴシック\nSIZE=9\nBOLD=False\nITALIC=False\nUNDER=False\n"
                                     "STRIKE=False\nCOLOR=0\nBKCOLOR=16777215\n"
                                     "[CONFIG]\nIP=127.0.0.1\n")
                          .toUtf8());
}

TEST_F(SettingsFolderTest, SavedValuesLoadBack) {
    Settings s;
    s.DestIp = QStringLiteral("192.168.100.200");
    const FontValues font{QStringLiteral("Arial Black"), 9.75, true, false, true, true, 255, 0x123456};
    ASSERT_TRUE(SaveSettings(path(), s, 0, GeometryTwips{-300, 45, 9000, 4500}, font));

    const app::LoadedSettings l = LoadSettings(path());
    EXPECT_EQ(l.settings.PosTop, "10"); // negative: replaced at load
    EXPECT_EQ(l.settings.PosLeft, "45");
    EXPECT_EQ(l.settings.PosWidth, "9000");
    EXPECT_EQ(l.settings.PosHeight, "4500");
    EXPECT_EQ(l.settings.DestIp, "192.168.100.200");
    EXPECT_EQ(l.font.Name, "Arial Black");
    EXPECT_EQ(l.font.Size, "9.75");
    EXPECT_EQ(l.font.Bold, "True");
    EXPECT_EQ(l.font.Italic, "False");
    EXPECT_EQ(l.font.Under, "True");
    EXPECT_EQ(l.font.Strike, "True");
    EXPECT_EQ(l.font.Color, "255");
    EXPECT_EQ(l.font.BkColor, QString::number(0x123456));
}

// With exitFromTray 1, the loaded texts go back verbatim, abc and 6000abc included. Otherwise the
// current geometry is written, except that an unknown position keeps the TOP and LEFT texts. With
// neither position nor size known, all four texts are kept.
TEST_F(SettingsFolderTest, GeometryWrittenByHowTheProgramEndsAndWhatItKnows) {
    Settings loaded;
    loaded.PosTop = QStringLiteral("abc");
    loaded.PosLeft = QStringLiteral("10");
    loaded.PosWidth = QStringLiteral("6000abc");
    loaded.PosHeight = QStringLiteral("3720");
    const GeometryTwips moved{1500, 3000, 7500, 4500};
    GeometryTwips placeUnknown = moved; // Wayland: no client knows where its window is
    placeUnknown.positionKnown = false;
    GeometryTwips nothingKnown = placeUnknown; // and tiled all run long
    nothingKnown.sizeKnown = false;
    // clang-format off
    const struct {
        const char* name;
        qint16 exitFromTray;
        GeometryTwips current;
        const char* pos;
    } cases[] = {
        {"FromTrayKeepsStartUpTexts", 1, moved, "[POS]\nTOP=abc\nLEFT=10\nWIDTH=6000abc\nHEIGHT=3720\n"},
        {"OtherwiseCurrentGeometry", 0, moved, "[POS]\nTOP=1500\nLEFT=3000\nWIDTH=7500\nHEIGHT=4500\n"},
        {"UnknownPlaceKeepsStartUpPlace", 0, placeUnknown, "[POS]\nTOP=abc\nLEFT=10\nWIDTH=7500\nHEIGHT=4500\n"},
        {"UnknownSizeKeepsStartUpSize", 0, nothingKnown, "[POS]\nTOP=abc\nLEFT=10\nWIDTH=6000abc\nHEIGHT=3720\n"},
        {"FromTrayWhateverIsKnown", 1, placeUnknown, "[POS]\nTOP=abc\nLEFT=10\nWIDTH=6000abc\nHEIGHT=3720\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each row starts from a missing file, so nothing from the previous row can carry over.
        QFile::remove(path());
        ASSERT_TRUE(SaveSettings(path(), loaded, c.exitFromTray, c.current, kDefaultFont)) << c.name;
        EXPECT_TRUE(read().startsWith(c.pos)) << c.name << "\n" << read().toStdString();
    }
}

TEST_F(SettingsFolderTest, LongAddressSavedWholeReadBackCut) {
    Settings s;
    s.DestIp = QStringLiteral("1234567890.123456789");
    // The address is saved whole; only loading applies the 15-byte cut.
    ASSERT_TRUE(SaveSettings(path(), s, 0, GeometryTwips{}, kDefaultFont));
    EXPECT_TRUE(read().contains("IP=1234567890.123456789\n"));
    EXPECT_EQ(LoadSettings(path()).settings.DestIp, "1234567890.1234");
}

// The file's CRLF endings and its comment line stay. The lowercase [pos] section is reused: TOP is
// changed in place, MINE is kept, and the missing keys are appended to that section. FONT and
// CONFIG are added after [LATER]. exitFromTray 1 writes the Settings{} texts, so TOP becomes 10.
TEST_F(SettingsFolderTest, OtherSectionsAndKeysKeptInOrder) {
    write("; my notes\r\n[EXTRA]\r\nA=1\r\n[pos]\r\nTOP=1\r\nMINE=keep\r\n[LATER]\r\nB=2\r\n");
    ASSERT_TRUE(SaveSettings(path(), Settings{}, 1, GeometryTwips{}, kDefaultFont));
    EXPECT_EQ(read(), QStringLiteral("; my notes\r\n[EXTRA]\r\nA=1\r\n"
                                     "[pos]\r\nTOP=10\r\nMINE=keep\r\nLEFT=10\r\nWIDTH=5925\r\nHEIGHT=3720\r\n"
                                     "[LATER]\r\nB=2\r\n"
                                     "[FONT]\r\nNAME=ＭＳ ゴシック\r\nSIZE=9\r\nBOLD=False\r\nITALIC=False\r\n"
                                     "UNDER=False\r\nSTRIKE=False\r\nCOLOR=0\r\nBKCOLOR=16777215\r\n"
                                     "[CONFIG]\r\nIP=127.0.0.1\r\n")
                          .toUtf8());
}

// EXACTOP is true for 1, -1 and True in any case, with spaces around = allowed. It is false for 0,
// False, empty and yes, for a missing file, and for the key placed in another section.
TEST_F(SettingsFolderTest, ExactOpChoosesTheAutoOpRule) {
    // clang-format off
    const struct {
        const char* file;
        bool exact;
    } rows[] = {
        {nullptr, false},
        {"[CONFIG]\nIP=127.0.0.1\n", false},
        {"[CONFIG]\nEXACTOP=1\n", true},
        {"[CONFIG]\nEXACTOP=True\n", true},
        {"[config]\nexactop = true\n", true},
        {"[CONFIG]\nEXACTOP=-1\n", true},
        {"[CONFIG]\nEXACTOP=0\n", false},
        {"[CONFIG]\nEXACTOP=False\n", false},
        {"[CONFIG]\nEXACTOP=\n", false},
        {"[CONFIG]\nEXACTOP=yes\n", false},
        {"[POS]\nEXACTOP=1\n", false},
    };
    // clang-format on
    for (const auto& r : rows) {
        QFile::remove(path());
        if (r.file)
            write(r.file);
        EXPECT_EQ(app::LoadExactOp(path()), r.exact) << (r.file ? r.file : "no file");
    }

    // Kept by a save, never added by one.
    write("[CONFIG]\nEXACTOP=1\n");
    ASSERT_TRUE(SaveSettings(path(), Settings{}, 0, GeometryTwips{}, kDefaultFont));
    EXPECT_TRUE(app::LoadExactOp(path()));
    QFile::remove(path());
    ASSERT_TRUE(SaveSettings(path(), Settings{}, 0, GeometryTwips{}, kDefaultFont));
    EXPECT_FALSE(read().contains("EXACTOP"));
}

// The settings file replaced by a link to a file of the user's elsewhere:
// the save must not write through it.
class SettingsLinkTest : public IniFolder {
protected:
    // Writes the file the link will point at, in a second temporary folder, so any write through
    // the link shows in its bytes.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid() && m_elsewhere.isValid());
        QFile f(victim());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kVictim);
    }
    QString victim() const { return m_elsewhere.filePath(QStringLiteral("victim.txt")); }
    QByteArray victimBytes() const {
        QFile f(victim());
        // A missing target reads as (gone), which never equals kVictim.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(gone)");
    }
    bool isLink() const { return QFileInfo(path()).isSymLink(); }

    static constexpr const char* kVictim = "[POS]\nTOP=1\nthe victim's own file\n";
    QTemporaryDir m_elsewhere;
};

// In the user's own folder, the load reports the link with its path and ignores the target's
// TOP=1. The save then succeeds without a refusal and writes a regular file where the link was. It
// leaves the target unchanged and no other file in the folder.
TEST_F(SettingsLinkTest, InTheUsersFolderTheLinkIsReplacedByAFile) {
    ASSERT_TRUE(QFile::link(victim(), path()));
    const app::LoadedSettings l = LoadSettings(path());
    EXPECT_EQ(l.refused.why, base::Distrust::Link);
    EXPECT_EQ(l.refused.path, path());
    EXPECT_EQ(l.settings.PosTop, "10") << "read through the link";

    base::Refusal refused;
    ASSERT_TRUE(SaveSettings(path(), Settings{}, 0, GeometryTwips{15, 30, 5925, 3720}, kDefaultFont, &refused));
    EXPECT_FALSE(refused);
    EXPECT_EQ(victimBytes(), kVictim);
    EXPECT_FALSE(isLink());
    EXPECT_TRUE(read().startsWith("[POS]\nTOP=15\nLEFT=30\n")) << read().toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("tolvane.ini")}) << "temporary file left behind";
}

// Mode 0777 lets the unprivileged user create the link. The refusal then names the folder rather
// than the file, and the save returns false, leaving both the link and its target as they were.
TEST_F(SettingsLinkTest, AFolderOthersCanWriteGetsNothing) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    // Another user plants the link in a folder open to all.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0777), 0);
    ASSERT_EQ(
        tolvane::test::asNobody(
            QStringLiteral("ln -s %1 %2").arg(tolvane::test::shellWord(victim()), tolvane::test::shellWord(path()))),
        0);
    const app::LoadedSettings l = LoadSettings(path());
    EXPECT_EQ(l.refused.why, base::Distrust::OthersWrite);
    EXPECT_EQ(l.refused.path, m_dir.path());

    base::Refusal refused;
    EXPECT_FALSE(SaveSettings(path(), Settings{}, 0, GeometryTwips{}, kDefaultFont, &refused));
    EXPECT_EQ(refused.why, base::Distrust::OthersWrite);
    EXPECT_EQ(refused.path, m_dir.path());
    EXPECT_EQ(victimBytes(), kVictim);
    EXPECT_TRUE(isLink()) << "nothing is written into a folder others can change";
    EXPECT_EQ(entries(), QStringList{QStringLiteral("tolvane.ini")});
}

TEST_F(SettingsFolderTest, ASaveTakesWriteAccessFromOthers) {
    // clang-format off
    const struct {
        mode_t before;
        mode_t after;
    } rows[] = {{0600, 0600}, {0644, 0644}, {0640, 0640}, {0664, 0644}, {0666, 0644}, {0602, 0600}};
    // clang-format on
    for (const auto& r : rows) {
        write("[POS]\nTOP=1\n");
        ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), r.before), 0);
        ASSERT_TRUE(SaveSettings(path(), Settings{}, 0, GeometryTwips{}, kDefaultFont)) << std::oct << r.before;
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(path()).constData(), &st), 0);
        // A save clears write access for group and others and keeps the other bits: 0664 and 0666
        // end as 0644, 0602 ends as 0600, and 0640 is unchanged. lstat reads the path itself, not
        // a link target.
        EXPECT_EQ(st.st_mode & 07777, r.after) << std::oct << r.before;
    }
}

// Sizes are written with no trailing zeros or bare decimal point: 10 gives 10, and 0.5 gives 0.5.
TEST(SizeTextTest, ShortestDecimal) {
    const struct {
        double points;
        const char* text;
    } cases[] = {{9, "9"}, {9.75, "9.75"}, {10, "10"}, {100, "100"}, {0.5, "0.5"}, {10.5, "10.5"}};
    for (const auto& c : cases)
        EXPECT_EQ(app::SizeText(c.points), QString::fromLatin1(c.text)) << c.text;
}

// Only spaces are trimmed. A blank, empty or null answer keeps the current address, a leading tab
// stays, and the answer is neither validated nor cut to 15 bytes.
TEST(EditDestIpTest, TrimmedAnswerOrUnchanged) {
    const QString current = QStringLiteral("127.0.0.1");
    // clang-format off
    const struct {
        const char* name;
        QString answer;
        QString expected;
    } cases[] = {
        {"Address", "10.0.0.2", "10.0.0.2"},
        {"SpacesAround", "  10.0.0.2  ", "10.0.0.2"},
        {"SpacesOnly", "   ", current},
        {"EmptyOrCancel", "", current},
        {"NullAnswer", QString(), current},
        {"NotValidated", "not an address", "not an address"},
        {"LongerThan15Bytes", "1234567890.123456789", "1234567890.123456789"},
        {"TabsAreNotSpaces", "\t10.0.0.2", "\t10.0.0.2"},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(app::EditDestIp(current, c.answer), c.expected) << c.name;
}

TEST(DestIpBoxTest, PromptHasTwoLines) {
    // The prompt's lines are separated by CRLF; the second names the default address.
    const QStringList lines = app::DestIpPrompt().split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].contains(QStringLiteral("127.0.0.1")));
}

} // namespace

namespace {

using app::LoadZevaSection;
using app::SaveZevaSection;
using app::ZevaSection;

// Section and key names match in any case, and spaces around = are dropped. Among these rows, a
// section comes back only when it has a TARGET key, and its missing keys come back empty.
TEST_F(SettingsFolderTest, TheRelaysSectionReadsAsWritten) {
    // clang-format off
    const struct {
        const char* file;
        std::optional<ZevaSection> read;
    } rows[] = {
        {nullptr, std::nullopt},
        {"[CONFIG]\nIP=127.0.0.1\n", std::nullopt},
        {"[ZEVA]\n", std::nullopt},
        {"[ZEVA]\nPROTOCOL=2\n", std::nullopt},
        {"[ZEVA]\nPROTOCOL=1\nTARGET=ONE\nSCRIPT=MY-SCRIPT\n", ZevaSection{"1", "ONE", "MY-SCRIPT"}},
        {"[zeva]\ntarget = ALL\n", ZevaSection{"", "ALL", ""}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file ? row.file : "(no file)");
        QFile::remove(path());
        if (row.file)
            write(row.file);
        EXPECT_EQ(LoadZevaSection(path()), row.read);
    }
}

// A save appends the section using the file's CRLF endings. A later save replaces every [ZEVA]
// section, including a duplicate added by hand. Saving nullopt removes them all, leaving the rest
// of the file byte for byte and no temporary file.
TEST_F(SettingsFolderTest, TheRelaysSectionIsWrittenAndRemovedKeepingTheRest) {
    const QByteArray before = "; mine\r\n[POS]\r\nTOP=1\r\n[CONFIG]\r\nIP=127.0.0.1\r\n";
    write(before);
    ASSERT_TRUE(SaveZevaSection(path(), ZevaSection{"2", "ONE", "RMX-KTSAMPLE"}));
    EXPECT_EQ(read(), before + "[ZEVA]\r\nPROTOCOL=2\r\nTARGET=ONE\r\nSCRIPT=RMX-KTSAMPLE\r\n");
    // Another choice replaces the section, also one a hand doubled.
    write(read() + "[ZEVA]\r\nTARGET=ONE\r\n");
    ASSERT_TRUE(SaveZevaSection(path(), ZevaSection{"2", "ALL", ""}));
    EXPECT_EQ(read(), before + "[ZEVA]\r\nPROTOCOL=2\r\nTARGET=ALL\r\nSCRIPT=\r\n");
    ASSERT_TRUE(SaveZevaSection(path(), std::nullopt));
    EXPECT_EQ(read(), before);
    EXPECT_EQ(entries(), QStringList{"tolvane.ini"});
    // The section at the top of the file (the first connect in a new
    // folder puts it there) goes too: forgotten means no relay at next start.
    write("[ZEVA]\r\nPROTOCOL=1\r\nTARGET=ONE\r\nSCRIPT=X\r\n[POS]\r\nTOP=1\r\n");
    ASSERT_TRUE(SaveZevaSection(path(), std::nullopt));
    EXPECT_EQ(read(), "[POS]\r\nTOP=1\r\n");
    EXPECT_EQ(LoadZevaSection(path()), std::nullopt);
}

// SCRIPT keeps 255 bytes; the 256th byte, D, is dropped.
TEST_F(SettingsFolderTest, AScriptCodeOf255BytesIsReadWholeALongerOneCut) {
    const QByteArray code(255, 'C');
    write("[ZEVA]\nTARGET=ONE\nSCRIPT=" + code + "D\n");
    EXPECT_EQ(LoadZevaSection(path())->script, QString::fromLatin1(code));
}

TEST_F(SettingsFolderTest, TheShutdownKeepsTheRelaysSection) {
    ASSERT_TRUE(SaveZevaSection(path(), ZevaSection{"1", "ONE", "X"}));
    // The shutdown rewrites POS, FONT and CONFIG with defaults, yet the ZEVA section survives
    // unchanged.
    ASSERT_TRUE(SaveSettings(path(), Settings{}, 1, GeometryTwips{}, FontValues{}));
    EXPECT_EQ(LoadZevaSection(path()), (ZevaSection{"1", "ONE", "X"}));
}

} // namespace
