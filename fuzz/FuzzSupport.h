#pragma once
// What every fuzz target shares: a check that stops the run with a message
// (a broken promise counts like a crash), the Qt application some parsers
// need, a private folder for the parsers that read files, and the input
// cut into lines.

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void failed(const char* file, int line, const char* what, const QString& detail) {
    std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what);
    if (!detail.isEmpty())
        std::fprintf(stderr, "  %s\n", qPrintable(detail));
    std::abort();
}

// Whether text holds a character below U+0020, DEL or NUL.
inline bool hasControl(QStringView text) {
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return true;
    return false;
}

inline QString visible(const QString& text) {
    QString out;
    for (QChar c : text)
        out += c.unicode() < 0x20 || c.unicode() == 0x7F
                   ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                   : QString(c);
    return out;
}

// One Qt application for the whole run: some parsers ask Qt for paths or
// character sets, which want one.
inline void ensureApp() {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

// A folder of the user's alone for the whole run, for parsers that read a file.
inline const QTemporaryDir& privateDir() {
    static QTemporaryDir dir;
    if (!dir.isValid())
        failed(__FILE__, __LINE__, "a private folder", dir.errorString());
    return dir;
}

// The input cut at LF (a CR before it stays with the line).
inline QList<QByteArray> lines(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\n');
}

} // namespace fuzz

// A promise of the parser's header that must hold for every input.
#define FUZZ_CHECK(cond, detail)                                                                                       \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            ::fuzz::failed(__FILE__, __LINE__, #cond, (detail));                                                       \
    } while (0)
