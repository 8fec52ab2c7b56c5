#include "IniFile.h"

#include "LocaleText.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

const QByteArray kUtf8Bom("\xEF\xBB\xBF");

QStringView trimBlanks(QStringView text) {
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (!text.isEmpty() && blank(text.front()))
        text = text.mid(1);
    while (!text.isEmpty() && blank(text.back()))
        text.chop(1);
    return text;
}

bool sameName(QStringView a, QStringView b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

QByteArray withoutLineEnd(const QByteArray& raw) {
    QByteArray s = raw;
    if (s.endsWith('\n'))
        s.chop(1);
    if (s.endsWith('\r'))
        s.chop(1);
    return s;
}

QByteArray lineEndOf(const QByteArray& raw) {
    if (raw.endsWith("\r\n"))
        return QByteArrayLiteral("\r\n");
    if (raw.endsWith('\n'))
        return QByteArrayLiteral("\n");
    return {};
}

bool writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Replaces the file at path with bytes, or leaves it as it was. Every step
// that can fail is checked, the last flush to the disk included: a buffered
// writer that loses the error of its final flush would replace a good file
// with a cut one and call that success (a full disk does exactly this).
bool replaceFile(const QString& path, const QByteArray& bytes) {
    QByteArray target = QFile::encodeName(path);
    // A link is followed, so the file it names is replaced, not the link.
    if (char* real = ::realpath(target.constData(), nullptr)) {
        target = real;
        std::free(real);
    }
    struct stat old {};
    const bool existed = ::stat(target.constData(), &old) == 0;

    QByteArray temp = target + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    mode_t mode = 0666;
    if (existed) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), target.constData()) == 0;
    if (!ok) {
        ::unlink(temp.constData());
        return false;
    }
    // The new name itself reaches the disk with its folder.
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(target)).absolutePath());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

IniFile::IniFile() : m_charset(base::LocaleCharset()) {}

bool IniFile::load(const QString& path) {
    m_lines.clear();
    m_charset = base::LocaleCharset();
    m_lineEnd = "\n";

    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;

    const bool bom = bytes.startsWith(kUtf8Bom);
    if (bom)
        m_charset = "UTF-8";

    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        end = end < 0 ? bytes.size() : end + 1;
        Line line;
        line.raw = bytes.mid(start, end - start);
        QByteArray content = withoutLineEnd(line.raw);
        if (start == 0 && bom)
            content.remove(0, kUtf8Bom.size());
        line.text = base::DecodeCharset(content, m_charset);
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
        const qsizetype close = t.indexOf(QLatin1Char(']'));
        p.kind = Kind::Section;
        p.name = trimBlanks(close < 0 ? t.mid(1) : t.mid(1, close - 1)).toString();
        return p;
    }
    if (t.startsWith(QLatin1Char(';')))
        return p;
    const qsizetype eq = t.indexOf(QLatin1Char('='));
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
        const QByteArray end = lineEndOf(m_lines[at].raw);
        Line line = makeLine(name + QLatin1Char('=') + v);
        line.raw = withoutLineEnd(line.raw) + end;
        m_lines[at] = line;
        return;
    }

    // Behind the section's last key (or its header), before the blank lines
    // and comments that lead to the next section.
    qsizetype insertAt = header + 1;
    for (qsizetype i = header + 1; i < m_lines.size(); ++i) {
        const Parsed p = parse(m_lines[i].text);
        if (p.kind == Kind::Section)
            break;
        if (p.kind == Kind::Key)
            insertAt = i + 1;
    }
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

bool IniFile::save(const QString& path) const { return replaceFile(path, toBytes()); }

QString GetProfileString(const QString& path, QStringView section, QStringView key, const QString& defaultValue,
                         int bufferSize) {
    IniFile ini;
    ini.load(path);
    return ini.value(section, key, defaultValue, bufferSize);
}

bool WriteProfileString(const QString& path, QStringView section, QStringView key, const QString& value) {
    IniFile ini;
    if (!ini.load(path))
        return false;
    ini.setValue(section, key, value);
    return ini.save(path);
}

} // namespace app
