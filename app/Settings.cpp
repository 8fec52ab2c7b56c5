/*
 * Reads and writes tolvane.ini through IniFile: the window position, the wall font, the
 * destination IP, the ZEVA relay choice and the exact-op flag. Each function loads the whole file
 * afresh, so calls share no state. The savers load the file before setting values, so keys they do
 * not write survive, and they report a failed save through the caller's Refusal. Loading falls
 * back to the given defaults key by key.
 */
#include "Settings.h"

#include "IniFile.h"
#include "TextConvert.h"

#include <QLocale>

namespace app {

namespace {

constexpr int kShortBuffer = 16;
constexpr int kNameBuffer = 128;

const QString kPos = QStringLiteral("POS");
const QString kFont = QStringLiteral("FONT");
const QString kConfig = QStringLiteral("CONFIG");

QString boolText(bool v) { return v ? QStringLiteral("True") : QStringLiteral("False"); }

// Example: a WIDTH of "4000" reads as 4000, which is below 5925, so it becomes "5925"; "6000" is
// kept as written.
void validate(QString& text, double minimum, const QString& replacement) {
    if (LeadingNumber(text) < minimum)
        text = replacement;
}

} // namespace

// The load's result is not checked: reads go ahead with the defaults given below, and any refusal
// is handed back for the caller to report.
LoadedSettings LoadSettings(const QString& path) {
    IniFile ini;
    ini.load(path);
    LoadedSettings out;
    out.refused = ini.refusal();
    auto read = [&ini](const QString& section, const char* key, const QString& def, int buffer) {
        return ini.value(section, QString::fromLatin1(key), def, buffer);
    };

    Settings& s = out.settings;
    s.PosTop = read(kPos, "TOP", QStringLiteral("10"), kShortBuffer);
    s.PosLeft = read(kPos, "LEFT", QStringLiteral("10"), kShortBuffer);
    s.PosWidth = read(kPos, "WIDTH", QStringLiteral("5925"), kShortBuffer);
    s.PosHeight = read(kPos, "HEIGHT", QStringLiteral("3720"), kShortBuffer);

    FontTexts& f = out.font;
    f.Name = read(kFont, "NAME", QStringLiteral("ＭＳ ゴシック"), kNameBuffer);
    f.Size = read(kFont, "SIZE", QStringLiteral("9"), kShortBuffer);
    f.Bold = read(kFont, "BOLD", QStringLiteral("0"), kShortBuffer);
    f.Italic = read(kFont, "ITALIC", QStringLiteral("0"), kShortBuffer);
    f.Under = read(kFont, "UNDER", QStringLiteral("0"), kShortBuffer);
    f.Strike = read(kFont, "STRIKE", QStringLiteral("0"), kShortBuffer);
    f.Color = read(kFont, "COLOR", QStringLiteral("0"), kShortBuffer);
    f.BkColor = read(kFont, "BKCOLOR", QStringLiteral("16777215"), kShortBuffer);

    const QString ip = read(kConfig, "IP", QStringLiteral("127.0.0.1"), kShortBuffer);

    // Position values are checked only after all reads: top and left must not be negative, and
    // width and height are never kept below their defaults.
    validate(s.PosTop, 0, QStringLiteral("10"));
    validate(s.PosLeft, 0, QStringLiteral("10"));
    validate(s.PosWidth, 5925, QStringLiteral("5925"));
    validate(s.PosHeight, 3720, QStringLiteral("3720"));
    s.DestIp = TrimSpaces(ip);
    return out;
}

// Example: 9.0 gives "9" and 10.5 gives "10.5", with no trailing zeros.
QString SizeText(double points) { return QString::number(points, 'f', QLocale::FloatingPointShortest); }

bool SaveSettings(const QString& path, const Settings& settings, qint16 exitFromTray, const GeometryTwips& current,
                  const FontValues& font, base::Refusal* refused) {
    IniFile ini;
    // Nothing is written when the existing file cannot be loaded, and refused is then left as the
    // caller set it.
    if (!ini.load(path))
        return false;
    auto write = [&ini](const QString& section, const char* key, const QString& value) {
        ini.setValue(section, QString::fromLatin1(key), value);
    };

    // With exitFromTray at 1, the position read at start-up is written back. Otherwise each pair
    // comes from the current geometry where it is known, and from the loaded values where it is
    // not.
    if (exitFromTray == 1) {
        write(kPos, "TOP", settings.PosTop);
        write(kPos, "LEFT", settings.PosLeft);
        write(kPos, "WIDTH", settings.PosWidth);
        write(kPos, "HEIGHT", settings.PosHeight);
    } else {
        write(kPos, "TOP", current.positionKnown ? QString::number(current.top) : settings.PosTop);
        write(kPos, "LEFT", current.positionKnown ? QString::number(current.left) : settings.PosLeft);
        write(kPos, "WIDTH", current.sizeKnown ? QString::number(current.width) : settings.PosWidth);
        write(kPos, "HEIGHT", current.sizeKnown ? QString::number(current.height) : settings.PosHeight);
    }

    write(kFont, "NAME", font.name);
    write(kFont, "SIZE", SizeText(font.size));
    write(kFont, "BOLD", boolText(font.bold));
    write(kFont, "ITALIC", boolText(font.italic));
    write(kFont, "UNDER", boolText(font.underline));
    write(kFont, "STRIKE", boolText(font.strikeout));
    write(kFont, "COLOR", QString::number(font.color));
    write(kFont, "BKCOLOR", QString::number(font.bkColor));

    write(kConfig, "IP", settings.DestIp);
    return ini.save(path, refused);
}

namespace {
const QString kZeva = QStringLiteral("ZEVA");
// A script code is short; a longer value is cut rather than trusted.
constexpr int kScriptBuffer = 256;
} // namespace

std::optional<ZevaSection> LoadZevaSection(const QString& path) {
    IniFile ini;
    // A file that cannot be loaded, or whose read was refused, yields no stored choice.
    if (!ini.load(path) || ini.refusal())
        return std::nullopt;
    // A key the section lacks reads as this; a section without any is none.
    const QString missing = QStringLiteral("\x01");
    ZevaSection z{ini.value(kZeva, u"PROTOCOL", missing, kShortBuffer),
                  ini.value(kZeva, u"TARGET", missing, kShortBuffer),
                  ini.value(kZeva, u"SCRIPT", QString(), kScriptBuffer)};
    // A missing TARGET means no stored choice, while a missing PROTOCOL is taken as empty text;
    // SCRIPT defaults to empty and is cut at kScriptBuffer.
    if (z.target == missing)
        return std::nullopt;
    if (z.protocol == missing)
        z.protocol.clear();
    return z;
}

bool SaveZevaSection(const QString& path, const std::optional<ZevaSection>& section, base::Refusal* refused) {
    IniFile ini;
    if (!ini.load(path))
        return false;
    // The old section is removed first, so a nullopt section deletes the stored choice, and a
    // given one replaces all three keys.
    ini.removeSection(kZeva);
    if (section) {
        ini.setValue(kZeva, u"PROTOCOL", section->protocol);
        ini.setValue(kZeva, u"TARGET", section->target);
        ini.setValue(kZeva, u"SCRIPT", section->script);
    }
    return ini.save(path, refused);
}

bool LoadExactOp(const QString& path) {
    IniFile ini;
    ini.load(path);
    // An EXACTOP that is missing, or that ToBoolean cannot read, counts as false, which selects
    // the prefix rule.
    return ToBoolean(ini.value(kConfig, u"EXACTOP", QStringLiteral("0"), kShortBuffer)).value_or(false);
}

QString DestIpTitle() { return QStringLiteral("送信先IPの設定"); }

QString DestIpPrompt() { return QStringLiteral("ZEVA送信先のIPを入力してください。\r\n(規定値は127.0.0.1)"); }

QString EditDestIp(const QString& currentDestIp, const QString& answer) {
    const QString trimmed = TrimSpaces(answer);
    return trimmed.isEmpty() ? currentDestIp : trimmed;
}

} // namespace app
