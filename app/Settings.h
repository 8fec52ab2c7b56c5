#pragma once
// The settings file tolvane.ini: window geometry (twips), the font and
// colours of the wall, the ZEVA destination address.

#include "TrustedFiles.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace app {

// What later steps need after start-up: the validated geometry texts as read
// and the destination address.
struct Settings {
    QString PosTop = QStringLiteral("10");
    QString PosLeft = QStringLiteral("10");
    QString PosWidth = QStringLiteral("5925");
    QString PosHeight = QStringLiteral("3720");
    QString DestIp = QStringLiteral("127.0.0.1");
};

// The FONT section as read: texts, converted when applied.
struct FontTexts {
    QString Name;
    QString Size;
    QString Bold;
    QString Italic;
    QString Under;
    QString Strike;
    QString Color;
    QString BkColor;
};

struct LoadedSettings {
    Settings settings;
    FontTexts font;
    // Set when the file failed the ownership check and was not read (the
    // defaults are used, as without a file).
    base::Refusal refused;
};

// The window's current frame position and outer size, in twips. What the
// program cannot know is not saved: without a known position (Wayland) the
// TOP and LEFT read at start-up are written back, without a size of the
// user's own (and none earlier in the run) WIDTH and HEIGHT.
struct GeometryTwips {
    qint64 top = 0;
    qint64 left = 0;
    qint64 width = 0;
    qint64 height = 0;
    bool positionKnown = true;
    bool sizeKnown = true;
};

// The wall's current font and colours, to be saved.
struct FontValues {
    QString name;
    double size = 9; // points
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeout = false;
    qint64 color = 0;          // 0x00BBGGRR
    qint64 bkColor = 0xFFFFFF; // 0x00BBGGRR
};

// Reads the thirteen keys (defaults for whatever is missing) and validates
// the geometry by the leading number of each text: TOP or LEFT below 0
// becomes "10", WIDTH below 5925 "5925", HEIGHT below 3720 "3720"; otherwise
// the text stays as read. DestIp is the IP value trimmed of spaces.
LoadedSettings LoadSettings(const QString& path);

// Writes POS, FONT and CONFIG in that order, keeping everything else in the
// file. With exitFromTray 1 the geometry texts read at start-up are written,
// else the current geometry as far as it is known. False when the file could
// not be written (or an existing file could not be read, so it is left alone).
// A folder others can change gets nothing, and *refused says why; a file
// there that failed the check (a link, someone else's file) is replaced, not
// read or followed.
bool SaveSettings(const QString& path, const Settings& settings, qint16 exitFromTray, const GeometryTwips& current,
                  const FontValues& font, base::Refusal* refused = nullptr);

// CONFIG EXACTOP: which auto-op rule matches member.txt. "0", False or no key:
// the first four characters of the nick and the address after its first dot;
// any other number or True: the whole nick and the whole address (see
// wall/AutoOp.h). Read only; the program never writes the key. A file that
// fails the ownership check gives false.
bool LoadExactOp(const QString& path);

// The section ZEVA: the relay's choice kept for the next start (PROTOCOL,
// TARGET, SCRIPT), as texts; relay/RememberedRelay.h reads them. Written when
// the user connects, removed when the user disconnects; without it nothing
// is connected by itself. Other sections stay as they are.
struct ZevaSection {
    QString protocol;
    QString target;
    QString script;

    friend bool operator==(const ZevaSection&, const ZevaSection&) = default;
};
// Nothing when the file has no such section or fails the ownership check.
std::optional<ZevaSection> LoadZevaSection(const QString& path);
// Writes the section (replacing the one before), or removes it for nothing.
bool SaveZevaSection(const QString& path, const std::optional<ZevaSection>& section, base::Refusal* refused = nullptr);

// The font size as the file keeps it: "9", "9.75".
QString SizeText(double points);

// The input box of the destination address.
QString DestIpTitle();
QString DestIpPrompt(); // two lines, joined by CR LF

// The new DestIp for an answer of the input box: the answer trimmed of
// spaces, or the current address when that is empty (Cancel gives "").
QString EditDestIp(const QString& currentDestIp, const QString& answer);

} // namespace app
