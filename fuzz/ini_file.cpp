// The program's settings file (IniFile). A file read and written back
// unchanged is the same bytes; a value written reads back as written (cut
// at a line break, without blanks around it); writing one value or
// removing one section leaves every other section's keys as they were; a
// value read through a buffer is a prefix of the whole that fits it; a
// saved file reads back to the same bytes.

#include "FuzzSupport.h"

#include "IniFile.h"

#include <QFile>
#include <QRegularExpression>

using namespace app;

namespace {

const QString kDefault = QStringLiteral("\x01unset");
constexpr int kWhole = 1 << 20;

QString trimBlanks(QString text) {
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (!text.isEmpty() && blank(text.front()))
        text.remove(0, 1);
    while (!text.isEmpty() && blank(text.back()))
        text.chop(1);
    return text;
}

struct Probe {
    QString section, key;
};

// Sections and keys as the input names them (roughly: the checks compare
// what IniFile reads for them before and after, whatever they are).
QList<Probe> probesOf(const QList<QByteArray>& lines) {
    QStringList sections{QString()}, keys;
    for (const QByteArray& raw : lines) {
        const QString t = trimBlanks(QString::fromUtf8(raw).remove(QLatin1Char('\r')));
        if (t.startsWith(QLatin1Char('[')))
            sections << trimBlanks(t.mid(1).section(QLatin1Char(']'), 0, 0));
        else if (t.contains(QLatin1Char('=')))
            keys << trimBlanks(t.section(QLatin1Char('='), 0, 0));
    }
    QList<Probe> out;
    for (const QString& s : sections.mid(0, 6))
        for (const QString& k : keys.mid(0, 6))
            out << Probe{s, k};
    return out;
}

QStringList valuesOf(const IniFile& ini, const QList<Probe>& probes) {
    QStringList out;
    for (const Probe& p : probes)
        out << ini.value(p.section, p.key, kDefault, kWhole);
    return out;
}

bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// A section and key name that reads back as itself from the line written.
bool writable(const QString& section, const QString& key) {
    auto clean = [](const QString& s) {
        return trimBlanks(s) == s && !s.contains(QLatin1Char('\r')) && !s.contains(QLatin1Char('\n'));
    };
    return clean(section) && clean(key) && !section.contains(QLatin1Char(']')) && !key.isEmpty() &&
           !key.contains(QLatin1Char('=')) && !key.startsWith(QLatin1Char('[')) && !key.startsWith(QLatin1Char(';'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApp();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = fuzz::privateDir().filePath(QStringLiteral("tolvane.ini"));
    {
        QFile f(path);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size(), path);
    }
    IniFile ini;
    FUZZ_CHECK(ini.load(path), path);
    FUZZ_CHECK(!ini.refusal(), ini.refusal().reason());
    // Read and written back unchanged: every line byte for byte.
    FUZZ_CHECK(ini.toBytes() == bytes, QString());

    const QList<QByteArray> lines = bytes.split('\n');
    const QList<Probe> probes = probesOf(lines);
    const QStringList before = valuesOf(ini, probes);

    // A value read through a small buffer: a prefix of the whole that fits.
    for (int i = 0; i < probes.size() && i < 4; ++i) {
        const QString whole = ini.value(probes[i].section, probes[i].key, kDefault, kWhole);
        const int buffer = int(bytes.size() > i ? uchar(bytes[i]) % 12 : 3);
        const QString cut = ini.value(probes[i].section, probes[i].key, kDefault, buffer);
        FUZZ_CHECK(whole.startsWith(cut), cut + QStringLiteral(" / ") + whole);
        FUZZ_CHECK(cut.toUtf8().size() <= qMax(0, buffer - 1), cut);
    }

    // One value written: the first section and key the input names, with
    // the value of its last line.
    const Probe target =
        probes.isEmpty() ? Probe{QStringLiteral("Fuzz"), QStringLiteral("key")} : probes.value(1, probes[0]);
    const QString value = QString::fromUtf8(lines.constLast()).section(QLatin1Char('='), 1);
    ini.setValue(target.section, target.key, value);
    if (writable(target.section, target.key)) {
        QString expected = value;
        const qsizetype br = expected.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
        if (br >= 0)
            expected.truncate(br);
        expected = trimBlanks(expected);
        const QString back = ini.value(target.section, target.key, kDefault, kWhole);
        FUZZ_CHECK(back == expected, fuzz::visible(back) + QStringLiteral(" != ") + fuzz::visible(expected));
    }
    const QStringList afterSet = valuesOf(ini, probes);
    for (int i = 0; i < probes.size(); ++i)
        if (!(sameName(probes[i].section, target.section) && sameName(probes[i].key, target.key)))
            FUZZ_CHECK(afterSet[i] == before[i], probes[i].section + QLatin1Char('/') + probes[i].key);

    // Saved and read again: the same bytes.
    const QByteArray written = ini.toBytes();
    FUZZ_CHECK(ini.save(path), path);
    IniFile again;
    FUZZ_CHECK(again.load(path) && again.toBytes() == written, QString());

    // One section removed: none of its keys is found, other sections keep theirs.
    again.removeSection(target.section);
    FUZZ_CHECK(again.value(target.section, target.key, kDefault, kWhole) == kDefault, target.section);
    const QStringList afterRemove = valuesOf(again, probes);
    for (int i = 0; i < probes.size(); ++i)
        if (!sameName(probes[i].section, target.section))
            FUZZ_CHECK(afterRemove[i] == afterSet[i], probes[i].section + QLatin1Char('/') + probes[i].key);
    return 0;
}
