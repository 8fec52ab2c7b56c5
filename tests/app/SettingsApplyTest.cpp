/*
 * Tests how saved texts become a live editor font, palette and window geometry, and how the live
 * state is read back into values to save. Colours are stored as BGR integers. Font and geometry
 * texts are applied one property at a time, so an unconvertible text leaves only its own property
 * as it was. Geometry is stored in twips, converted at 15 twips per pixel, and placed against the
 * frame and outer size. CurrentGeometryTwips can report the position as unknown, and then it keeps
 * only a size the user chose.
 */
#include "SettingsApply.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using app::FontTexts;
using app::Settings;

struct ColorCase {
    const char* name;
    qint64 bgr;
    // Empty when the integer is not a colour: any negative value, such as a system colour code, or
    // anything above 0xFFFFFF.
    std::optional<QColor> color;
};

TEST(ColorTest, BgrOrder) {
    // clang-format off
    const ColorCase cases[] = {
        {"Black", 0, QColor(0, 0, 0)},
        {"White", 0xFFFFFF, QColor(255, 255, 255)},
        {"LowByteIsRed", 0x0000FF, QColor(255, 0, 0)},
        {"MiddleByteIsGreen", 0x00FF00, QColor(0, 255, 0)},
        {"HighByteIsBlue", 0xFF0000, QColor(0, 0, 255)},
        {"Mixed", 0x123456, QColor(0x56, 0x34, 0x12)},
        {"SystemColourCode", -2147483643, std::nullopt},
        {"Negative", -1, std::nullopt},
        {"BeyondWhite", 0x1000000, std::nullopt},
    };
    // clang-format on
    for (const ColorCase& c : cases) {
        EXPECT_EQ(app::ColorFromBgr(c.bgr), c.color) << c.name;
        // Only real colours are turned back, and the round trip must give the same integer:
        // QColor(0x56, 0x34, 0x12) gives 0x123456 again.
        if (c.color) {
            EXPECT_EQ(app::BgrFromColor(*c.color), c.bgr) << c.name;
        }
    }
}

// The wall before the settings apply: every property differs from the
// defaults of the file, so a skipped step shows.
class Wall : public testing::Test {
protected:
    // Bold and underline are on, against the file's defaults of off. A case whose bold or
    // underline text is unconvertible therefore shows whether the old value survived.
    void SetUp() override {
        QFont f(QStringLiteral("Initial Face"));
        f.setPointSizeF(11);
        f.setBold(true);
        f.setItalic(false);
        f.setUnderline(true);
        f.setStrikeOut(false);
        m_text.setFont(f);
        QPalette p = m_text.palette();
        p.setColor(QPalette::Text, QColor(1, 2, 3));
        p.setColor(QPalette::Base, QColor(4, 5, 6));
        m_text.setPalette(p);
    }

    QPlainTextEdit m_text;
};

struct FontCase {
    const char* name;
    FontTexts texts;
    QString family;
    double size;
    bool bold;
    bool italic;
    bool underline;
    bool strikeout;
    QColor color;
    QColor base;
};

// The palette colours SetUp gives, expected wherever a colour text is skipped.
const QColor kInitialText(1, 2, 3);
const QColor kInitialBase(4, 5, 6);

// clang-format off
const FontCase kFontCases[] = {
    {"FileDefaults", {QStringLiteral("ＭＳ ゴシック"), "9", "0", "0", "0", "0", "0", "16777215"},
     QStringLiteral("ＭＳ ゴシック"), 9, false, false, false, false, Qt::black, Qt::white},
    {"WordsInAnyCase", {"Face", "12", "FALSE", "true", "False", "True", "255", "16711680"},
     "Face", 12, false, true, false, true, QColor(255, 0, 0), QColor(0, 0, 255)},
    {"OtherNumbersAreTrue", {"Face", "9.75", "-1", "2", "0", "5", "0", "0"},
     "Face", 9.75, true, true, false, true, Qt::black, Qt::black},
    {"EverythingUnconvertible", {"", "big", "yes", "no", "x", "", "red", "-1"},
     "Initial Face", 11, true, false, true, false, kInitialText, kInitialBase},
    {"SizeWithUnitSkipped", {"Face", "9pt", "0", "0", "0", "0", "0", "0"},
     "Face", 11, false, false, false, false, Qt::black, Qt::black},
    {"ZeroSizeSkipped", {"Face", "0", "0", "0", "0", "0", "0", "0"},
     "Face", 11, false, false, false, false, Qt::black, Qt::black},
    {"HugeSizeSkipped", {"Face", "100000", "0", "0", "0", "0", "0", "0"},
     "Face", 11, false, false, false, false, Qt::black, Qt::black},
    {"ColourBeyondWhiteSkipped", {"Face", "9", "0", "0", "0", "0", "16777216", "99999999999"},
     "Face", 9, false, false, false, false, kInitialText, kInitialBase},
    {"OnlyStrikeoutBad", {"Face", "9", "1", "1", "1", "maybe", "0", "0"},
     "Face", 9, true, true, true, false, Qt::black, Qt::black},
};
// clang-format on

class ApplyFontTest : public Wall, public testing::WithParamInterface<FontCase> {};

// The texts are name, size, bold, italic, underline, strikeout, text colour and background colour.
// Booleans accept true or false in any case, 0 as false and any other integer as true. A size is
// skipped when it has a unit (9pt), is 0 or is 100000, and 16777216 is one past white.
// EverythingUnconvertible therefore keeps Initial Face, 11 points and the SetUp styles and
// colours.
TEST_P(ApplyFontTest, EachPropertyOnItsOwn) {
    const FontCase& c = GetParam();
    app::ApplyFontSettings(m_text, c.texts);
    const QFont f = m_text.font();
    EXPECT_EQ(f.family(), c.family);
    EXPECT_DOUBLE_EQ(f.pointSizeF(), c.size);
    EXPECT_EQ(f.bold(), c.bold);
    EXPECT_EQ(f.italic(), c.italic);
    EXPECT_EQ(f.underline(), c.underline);
    EXPECT_EQ(f.strikeOut(), c.strikeout);
    EXPECT_EQ(m_text.palette().color(QPalette::Text), c.color);
    EXPECT_EQ(m_text.palette().color(QPalette::Base), c.base);

    // What is saved at shutdown is what was applied.
    const app::FontValues v = app::CurrentFontValues(m_text);
    // CurrentFontValues reads the widget back, so a skipped text returns as the SetUp value, never
    // as the file's text.
    EXPECT_EQ(v.name, c.family);
    EXPECT_DOUBLE_EQ(v.size, c.size);
    EXPECT_EQ(v.bold, c.bold);
    EXPECT_EQ(v.italic, c.italic);
    EXPECT_EQ(v.underline, c.underline);
    EXPECT_EQ(v.strikeout, c.strikeout);
    // Colours come back as BGR integers: Qt::white gives 16777215 and QColor(255, 0, 0) gives 255.
    EXPECT_EQ(v.color, app::BgrFromColor(c.color));
    EXPECT_EQ(v.bkColor, app::BgrFromColor(c.base));
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyFontTest, testing::ValuesIn(kFontCases),
                         [](const testing::TestParamInfo<FontCase>& i) { return std::string(i.param.name); });

struct PlaceCase {
    const char* name;
    Settings settings;
    QPoint pos;
    QSize size;
};

// The window before placing: at (100, 200), 300 x 250 pixels.
// clang-format off
const PlaceCase kPlaceCases[] = {
    {"FileDefaults", Settings{}, QPoint(1, 1), QSize(395, 248)},
    {"TwipsToPixels", {"1500", "3000", "7500", "4500", ""}, QPoint(200, 100), QSize(500, 300)},
    {"SpacesAroundConvert", {" 1500 ", "\t3000", "7500 ", "4500", ""}, QPoint(200, 100), QSize(500, 300)},
    {"EmptyTopKeepsTop", {"", "3000", "7500", "4500", ""}, QPoint(200, 200), QSize(500, 300)},
    {"LettersKeepThatProperty", {"1500", "30px", "6000abc", "4500", ""}, QPoint(100, 100), QSize(300, 300)},
    {"NegativePosition", {"-1500", "-3000", "7500", "4500", ""}, QPoint(-200, -100), QSize(500, 300)},
    {"BeyondAnyScreenSkipped", {"1e30", "1e30", "1e30", "1e30", ""}, QPoint(100, 200), QSize(300, 250)},
    {"NegativeSizeSkipped", {"0", "0", "-7500", "0", ""}, QPoint(0, 0), QSize(300, 250)},
};
// clang-format on

class PlaceWindowTest : public testing::TestWithParam<PlaceCase> {};

// Top is y and left is x, and twips divide by 15. So 1500 gives y 100, 3000 gives x 200, and 7500
// by 4500 gives 500 x 300. The defaults 10, 10, 5925, 3720 give (1, 1) and 395 x 248, so 10/15
// rounds to 1. A blank or lettered text keeps that value from the current geometry: in
// LettersKeepThatProperty x stays 100 and the width stays 300. Neither 1e30, -7500 nor a height of
// 0 changes the 300 x 250 size.
TEST_P(PlaceWindowTest, FrameAndOuterSize) {
    const PlaceCase& c = GetParam();
    QWidget window;
    window.move(100, 200);
    window.resize(300, 250);
    app::PlaceWindow(window, c.settings);
    EXPECT_EQ(window.pos(), c.pos);
    // The size is compared on the frame geometry because the placing sets the outer size, frame
    // included.
    EXPECT_EQ(window.frameGeometry().size(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceWindowTest, testing::ValuesIn(kPlaceCases),
                         [](const testing::TestParamInfo<PlaceCase>& i) { return std::string(i.param.name); });

// All four values are multiples of 15, so twips to pixels and back returns them exactly.
TEST(GeometryTwipsTest, FramePositionAndOuterSize) {
    QWidget window;
    app::PlaceWindow(window, Settings{"1500", "3000", "7500", "4500", ""});
    const app::GeometryTwips g = app::CurrentGeometryTwips(window);
    EXPECT_EQ(g.top, 1500);
    EXPECT_EQ(g.left, 3000);
    EXPECT_EQ(g.width, 7500);
    EXPECT_EQ(g.height, 4500);
}

} // namespace

namespace {

// Where the window's position cannot be known (Wayland), only the size is
// saved, and only a size of the user's own: the last one before the window
// was maximised or made fullscreen.
TEST(GeometryTwipsTest, SizeOnlyKeepsTheLastOwnSize) {
    QWidget window;
    app::PlaceWindow(window, Settings{"1500", "3000", "7500", "4500", ""});
    window.show();
    window.resize(560, 330); // the user's resize
    QApplication::processEvents();
    const QSize own = window.frameGeometry().size(); // the outer size, frame included
    const struct {
        const char* name;
        Qt::WindowState state;
    } cases[] = {
        {"Normal", Qt::WindowNoState}, {"Maximised", Qt::WindowMaximized}, {"FullScreen", Qt::WindowFullScreen}};
    for (const auto& c : cases) {
        window.setWindowState(c.state);
        QApplication::processEvents();
        // The user's 560 x 330 resize is reported in twips, frame included, whether the window is
        // normal, maximised or full screen. On this path the position is never known.
        const app::GeometryTwips g = app::CurrentGeometryTwips(window, app::WindowPlatform::SizeOnly);
        EXPECT_FALSE(g.positionKnown) << c.name;
        EXPECT_TRUE(g.sizeKnown) << c.name;
        EXPECT_EQ(g.width, own.width() * 15) << c.name;
        EXPECT_EQ(g.height, own.height() * 15) << c.name;
        // X11 reports the window as it is.
        EXPECT_TRUE(app::CurrentGeometryTwips(window, app::WindowPlatform::ReportsPosition).positionKnown) << c.name;
    }
}

TEST(GeometryTwipsTest, SizeOnlyWithoutAnOwnSizeKnowsNoSize) {
    QWidget window; // never placed: nothing tracks its size
    window.setWindowState(Qt::WindowMaximized);
    window.show();
    QApplication::processEvents();
    // Maximised before it was first shown and never placed, the window has no size of the user's,
    // so the size is reported unknown as well.
    const app::GeometryTwips g = app::CurrentGeometryTwips(window, app::WindowPlatform::SizeOnly);
    EXPECT_FALSE(g.positionKnown);
    EXPECT_FALSE(g.sizeKnown);
}

} // namespace
