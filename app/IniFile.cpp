/*
 * Keeps an INI file as a list of lines, each with its raw bytes and decoded text, so untouched
 * lines are written back byte for byte. load fills the list and fixes the character set and line
 * end. Lookups reparse each line's text on every call. setValue and removeSection edit the list,
 * and new lines are built by makeLine in the file's character set and line end. save joins the raw
 * bytes and replaces the file through its checked folder.
 */
#include "IniFile.h"

#include "LocaleText.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

const QByteArray kUtf8Bom("\xEF\xBB\xBF");

QStringView trimBlanks(QStringView text) {
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    // Only spaces and tabs are trimmed; any other white space stays part of a name or value.
    while (!text.isEmpty() && blank(text.front()))
        text = text.mid(1);
    while (!text.isEmpty() && blank(text.back()))
        text.chop(1);
    return text;
}

bool sameName(QStringView a, QStringView b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// LF first, then CR, so both "a\r\n" and a last line "a\r" give "a".
QByteArray withoutLineEnd(const QByteArray& raw) {
    QByteArray s = raw;
    if (s.endsWith('\n'))
        s.chop(1);
    if (s.endsWith('\r'))
        s.chop(1);
    return s;
}

// Empty means the line has no LF, even when it ends in a lone CR; setValue uses that to find a
// last line that still needs its end.
QByteArray lineEndOf(const QByteArray& raw) {
    if (raw.endsWith("\r\n"))
        return QByteArrayLiteral("\r\n");
    if (raw.endsWith('\n'))
        return QByteArrayLiteral("\n");
    return {};
}

// Replaces the file at path with bytes through its checked folder, or
// leaves it as it was (trust::replaceFile says how).
bool replaceFile(const QString& path, const QByteArray& bytes, base::Refusal* refused) {
    const QFileInfo info(path);
    // Only a refused folder stops here; every other state is passed on to trust::replaceFile.
    const base::TrustedFd folder = base::OpenTrustedFolder(info.absolutePath());
    if (folder.state() == base::TrustedFd::State::Refused) {
        if (refused)
            *refused = folder.refusal();
        return false;
    }
    return trust::replaceFile(folder.plain(), QFile::encodeName(info.fileName()).toStdString(),
                              std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

} // namespace

IniFile::IniFile() : m_charset(base::LocaleCharset()) {}

bool IniFile::load(const QString& path) {
    m_lines.clear();
    // Reset on each load, so nothing of a previously loaded file carries over.
    m_charset = base::LocaleCharset();
    m_lineEnd = "\n";
    m_refusal = {};

    const base::TrustedFd file = base::OpenTrustedFile(path);
    switch (file.state()) {
    // A missing file leaves an empty document with the default "\n" line end.
    case base::TrustedFd::State::Missing: return true;
    case base::TrustedFd::State::Refused: m_refusal = file.refusal(); return true;
    case base::TrustedFd::State::Failed: return false;
    case base::TrustedFd::State::Open: break;
    }
    QByteArray bytes;
    if (!base::ReadAll(file.fd(), &bytes))
        return false;

    // A BOM makes every line decode as UTF-8; it stays in the first line's raw bytes, so save
    // writes it back.
    const bool bom = bytes.startsWith(kUtf8Bom);
    if (bom)
        m_charset = "UTF-8";

    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        // end is one past the LF, or the file's end: "a=1\r\nb=2" gives the lines "a=1\r\n" and
        // "b=2".
        end = end < 0 ? bytes.size() : end + 1;
        Line line;
        line.raw = bytes.mid(start, end - start);
        QByteArray content = withoutLineEnd(line.raw);
        // The BOM is dropped only from the first line's text.
        if (start == 0 && bom)
            content.remove(0, kUtf8Bom.size());
        line.text = base::DecodeCharset(content, m_charset);
        // Only the first line decides; a file of one line without an end keeps "\n".
        if (m_lines.isEmpty() && !lineEndOf(line.raw).isEmpty())
            m_lineEnd = lineEndOf(line.raw);
        m_lines.append(line);
        start = end;
    }
    return true;
}

IniFile::Parsed IniFile::parse(const QString& text) {
    Parsed p;
    const QStringView t = trimBlanks(text);
    if (t.startsWith(QLatin1Char('['))) {
        // A missing "]" takes the rest as the name: "[abc" gives "abc", and "[a]b" gives "a".
        const qsizetype close = t.indexOf(QLatin1Char(']'));
        p.kind = Kind::Section;
        p.name = trimBlanks(close < 0 ? t.mid(1) : t.mid(1, close - 1)).toString();
        return p;
    }
    if (t.startsWith(QLatin1Char(';')))
        return p;
    const qsizetype eq = t.indexOf(QLatin1Char('='));
    // No "=", or "=" first as in "=x", makes the line Other rather than a key.
    if (eq <= 0)
        return p;
    p.name = trimBlanks(t.left(eq)).toString();
    if (p.name.isEmpty())
        return p;
    p.kind = Kind::Key;
    p.value = trimBlanks(t.mid(eq + 1)).toString();
    return p;
}

qsizetype IniFile::findSection(QStringView section) const {
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const Parsed p = parse(m_lines[i].text);
        if (p.kind == Kind::Section && sameName(p.name, section))
            return i;
    }
    return -1;
}

bool IniFile::removeSection(QStringView section) {
    bool removed = false;
    // Each pass finds and removes the first matching section again, until none is left, so
    // duplicate sections all go.
    for (qsizetype header = findSection(section); header >= 0; header = findSection(section)) {
        qsizetype end = header + 1;
        // A section runs to the next header or the file's end, so blank and comment lines before
        // the next header go with it.
        while (end < m_lines.size() && parse(m_lines[end].text).kind != Kind::Section)
            ++end;
        m_lines.remove(header, end - header);
        removed = true;
    }
    return removed;
}

qsizetype IniFile::findKey(qsizetype header, QStringView key) const {
    for (qsizetype i = header + 1; i < m_lines.size(); ++i) {
        const Parsed p = parse(m_lines[i].text);
        if (p.kind == Kind::Section)
            break;
        if (p.kind == Kind::Key && sameName(p.name, key))
            return i;
    }
    return -1;
}

QString IniFile::value(QStringView section, QStringView key, const QString& defaultValue, int bufferSize) const {
    QString found = defaultValue;
    const qsizetype header = findSection(section);
    if (header >= 0) {
        const qsizetype at = findKey(header, key);
        if (at >= 0)
            found = parse(m_lines[at].text).value;
    }
    // Example: bufferSize 5 in UTF-8 allows 4 bytes, so "aé€" (1+2+3 bytes) is cut to "aé".
    return base::CutToBytes(found, qsizetype(bufferSize) - 1, m_charset);
}

IniFile::Line IniFile::makeLine(const QString& text) const {
    Line line;
    line.text = text;
    line.raw = base::EncodeCharset(text, m_charset) + m_lineEnd;
    return line;
}

void IniFile::setValue(QStringView section, QStringView key, const QString& value) {
    QString v = value;
    // Cut at the first CR or LF: "a\nb" is stored as "a".
    for (qsizetype i = 0; i < v.size(); ++i) {
        if (v[i] == QLatin1Char('\r') || v[i] == QLatin1Char('\n')) {
            v.truncate(i);
            break;
        }
    }

    // The last line may lack its line end; anything added behind it needs
    // one. A lone CR there was read as the line's end, not as part of the
    // value, so it makes way for the full line end rather than staying in
    // front of it.
    auto closeLastLine = [this] {
        if (!m_lines.isEmpty() && lineEndOf(m_lines.last().raw).isEmpty())
            m_lines.last().raw = withoutLineEnd(m_lines.last().raw) + m_lineEnd;
    };

    const qsizetype header = findSection(section);
    if (header < 0) {
        closeLastLine();
        m_lines.append(makeLine(QLatin1Char('[') + section.toString() + QLatin1Char(']')));
        m_lines.append(makeLine(key.toString() + QLatin1Char('=') + v));
        return;
    }

    const qsizetype at = findKey(header, key);
    if (at >= 0) {
        // Keep the key as the file spells it, and the line's own end.
        const QString name = parse(m_lines[at].text).name;
        // The replaced line keeps its own end, which is none when it was the file's unterminated
        // last line.
        const QByteArray end = lineEndOf(m_lines[at].raw);
        Line line = makeLine(name + QLatin1Char('=') + v);
        line.raw = withoutLineEnd(line.raw) + end;
        m_lines[at] = line;
        return;
    }

    // Behind the section's last key (or its header), before the blank lines
    // and comments that lead to the next section.
    qsizetype insertAt = header + 1;
    // Example: under "[s]", "a=1", "", "; c", "[t]" the new key goes right after "a=1", before the
    // blank line and comment.
    for (qsizetype i = header + 1; i < m_lines.size(); ++i) {
        const Parsed p = parse(m_lines[i].text);
        if (p.kind == Kind::Section)
            break;
        if (p.kind == Kind::Key)
            insertAt = i + 1;
    }
    // Only an append at the very end can follow an unterminated line.
    if (insertAt == m_lines.size())
        closeLastLine();
    m_lines.insert(insertAt, makeLine(key.toString() + QLatin1Char('=') + v));
}

QByteArray IniFile::toBytes() const {
    QByteArray out;
    for (const Line& line : m_lines)
        out += line.raw;
    return out;
}

bool IniFile::save(const QString& path, base::Refusal* refused) const { return replaceFile(path, toBytes(), refused); }

QString GetProfileString(const QString& path, QStringView section, QStringView key, const QString& defaultValue,
                         int bufferSize) {
    IniFile ini;
    // A load failure is ignored here, so an unreadable file gives the default.
    ini.load(path);
    return ini.value(section, key, defaultValue, bufferSize);
}

bool WriteProfileString(const QString& path, QStringView section, QStringView key, const QString& value) {
    IniFile ini;
    // An unreadable file stops the write, so its other lines are not replaced by a file holding
    // only this key.
    if (!ini.load(path))
        return false;
    ini.setValue(section, key, value);
    return ini.save(path);
}

} // namespace app
