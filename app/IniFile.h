#pragma once
// A private-profile (INI) file: "[SECTION]" lines and "KEY=value" lines.
//
// - Section and key names match without regard to letter case; the first
//   matching section and, in it, the first matching key count.
// - Names and values are read without blanks or tabs around them.
// - A missing file, section or key gives the caller's default; a key present
//   with an empty value gives empty text.
// - A value is read through a buffer of a given size: it is cut to the
//   buffer size minus one byte of its encoding, between characters.
// - Writing replaces an existing value or adds the key (at the end of its
//   section) or the section (at the end of the file). Every other line stays
//   byte for byte: other sections and keys, their order, comments.
// - The file is in the locale's character set, or UTF-8 when it starts with
//   a UTF-8 byte order mark (kept). Lines may end with LF or CR LF; new lines
//   follow the file's first line end.
// - Saving replaces the file atomically (a temporary file in the same folder,
//   then a rename), so a failed save leaves the old file whole.
// - Only a file the user alone can change is read, and only into a folder
//   the user alone can change is written (base/TrustedFiles.h). A symbolic
//   link is never followed: reading refuses it, saving replaces the link
//   itself with a file.

#include "TrustedFiles.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

namespace app {

class IniFile {
public:
    IniFile();

    // Reads the file. A missing file gives an empty document and true; so
    // does a file that fails the ownership check, and refusal() then says
    // why. A file that exists but cannot be read gives false and an empty
    // document.
    bool load(const QString& path);
    const base::Refusal& refusal() const { return m_refusal; }

    QString value(QStringView section, QStringView key, const QString& defaultValue, int bufferSize) const;

    // Values are written as given, except that a line break (which would
    // start a new line of the file) ends the value.
    void setValue(QStringView section, QStringView key, const QString& value);

    // Removes every section of that name with its lines, up to the next
    // section; every other line stays. True when there was one.
    bool removeSection(QStringView section);

    // The file's bytes as save() writes them.
    QByteArray toBytes() const;

    // False when the file could not be written; *refused says why when the
    // folder failed the ownership check (nothing is written then).
    bool save(const QString& path, base::Refusal* refused = nullptr) const;

private:
    struct Line {
        QByteArray raw; // the line as in the file, line end included
        QString text;   // decoded, without line end (and without a BOM)
    };
    enum class Kind { Other, Section, Key };
    struct Parsed {
        Kind kind = Kind::Other;
        QString name;  // section or key name
        QString value; // key value
    };

    static Parsed parse(const QString& text);
    // Index of the first line of the section's header, or -1.
    qsizetype findSection(QStringView section) const;
    // Index of the key's line inside the section that starts at header, or -1.
    qsizetype findKey(qsizetype header, QStringView key) const;
    Line makeLine(const QString& text) const;

    QList<Line> m_lines;
    QByteArray m_charset;
    QByteArray m_lineEnd = "\n";
    base::Refusal m_refusal;
};

// One read or one write of a file, like the platform's private-profile calls.
QString GetProfileString(const QString& path, QStringView section, QStringView key, const QString& defaultValue,
                         int bufferSize);
bool WriteProfileString(const QString& path, QStringView section, QStringView key, const QString& value);

} // namespace app
