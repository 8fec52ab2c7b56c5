#include "IrcText.h"

#include "LocaleText.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <optional>

namespace irc {

Codec::Codec(const QString& name) : m_name(name), m_nameBytes(name.toLatin1()) {
    const auto known = QStringConverter::encodingForName(m_nameBytes.constData());
    m_utf8 = known && *known == QStringConverter::Utf8;
    m_valid = QStringEncoder(m_nameBytes.constData()).isValid() && QStringDecoder(m_nameBytes.constData()).isValid();
}

QByteArray Codec::encode(const QString& text) const {
    if (m_utf8 || !m_valid)
        return text.toUtf8();
    QByteArray out = base::EncodeCharset(text, m_nameBytes);
    // The last escape sequence decides the state the line ends in.
    const qsizetype esc = out.lastIndexOf('\x1b');
    if (esc >= 0) {
        const QByteArray tail = out.mid(esc, 3);
        if (tail != QByteArrayLiteral("\x1b(B") && tail != QByteArrayLiteral("\x1b(J"))
            out += QByteArrayLiteral("\x1b(B");
    }
    return out;
}

QString Codec::decode(QByteArrayView bytes) const {
    if (m_utf8 || !m_valid) {
        QStringDecoder dec(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        QString s = dec.decode(bytes);
        if (dec.hasError())
            return QString::fromLatin1(bytes);
        return s;
    }
    return base::DecodeCharset(bytes, m_nameBytes);
}

QString Codec::representable(const QString& text) const {
    if (m_utf8 || !m_valid || decode(encode(text)) == text)
        return text;
    // Rare: find the characters that do not come back, one code point at a time.
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype n =
            (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
        const QString ch = text.mid(i, n);
        out += decode(encode(ch)) == ch ? ch : QStringLiteral("?");
        i += n;
    }
    return out;
}

namespace {

qsizetype codePointLength(const QString& text, qsizetype i) {
    return (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
}

int utf8Length(const QString& text, qsizetype i, qsizetype n) {
    if (n == 2)
        return 4;
    const char16_t u = text.at(i).unicode();
    return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

// Bytes a stateful set (ISO-2022-JP) needs to end a line in ASCII: the
// last escape sequence decides the state the bytes end in.
int closingBytes(const char* begin, const char* end) {
    for (const char* p = end; p != begin;) {
        --p;
        if (*p == '\x1b') {
            if (end - p >= 3 && p[1] == '(' && (p[2] == 'B' || p[2] == 'J'))
                return 0;
            return 3;
        }
    }
    return 0;
}

} // namespace

QStringList splitToFit(const QString& text, int maxBytes, const Codec& codec) {
    QStringList pieces;
    if (text.isEmpty() || maxBytes <= 0)
        return pieces;
    // Each character is measured about once: in UTF-8 by its length, in
    // another set by feeding it to one running encoder per piece, so escape
    // sequences count where they fall. A piece ends before the character
    // that does not fit, and the next piece starts a fresh encoder with it.
    const bool utf8 = codec.isUtf8() || !codec.isValid();
    const QByteArray name = codec.name().toLatin1();
    std::optional<QStringEncoder> encoder;
    QByteArray buffer;
    qsizetype first = 0; // the piece's first character
    qsizetype used = 0;  // its bytes so far
    auto startPiece = [&] {
        used = 0;
        if (!utf8)
            encoder.emplace(name.constData());
    };
    // Servers strip the spaces that end a line, so a piece never ends in
    // one: they open the next piece instead.
    auto endPieceAt = [&](qsizetype end) {
        qsizetype keep = end;
        while (keep > first + 1 && text.at(keep - 1) == QLatin1Char(' '))
            --keep;
        if (text.at(keep - 1) != QLatin1Char(' '))
            end = keep;
        pieces << text.mid(first, end - first);
        first = end;
        startPiece();
    };
    startPiece();
    if (utf8) {
        for (qsizetype i = 0; i < text.size();) {
            const qsizetype n = codePointLength(text, i);
            const qsizetype size = used + utf8Length(text, i, n);
            // One character always goes, even when it alone is too long.
            if (size > maxBytes && i > first) {
                endPieceAt(i);
                i = first;
                continue;
            }
            used = size;
            i += n;
        }
    } else {
        // The encoder is called for a run of characters at a time; only a
        // run that does not fit is measured again, character by character,
        // after the piece so far is encoded anew (a stateful encoder cannot
        // be taken back).
        constexpr qsizetype Run = 16;
        buffer.resize(qMax<qsizetype>(1024, 8 * qsizetype(maxBytes) + 8 * Run + 64));
        auto fits = [&](const char* start, const char* end) {
            return (end - start) + closingBytes(start, end) <= maxBytes;
        };
        qsizetype i = first;
        while (i < text.size()) {
            qsizetype runEnd = qMin(text.size(), i + Run);
            if (runEnd < text.size() && text.at(runEnd - 1).isHighSurrogate())
                ++runEnd;
            char* const start = buffer.data();
            char* end = encoder->appendToBuffer(start + used, QStringView(text).mid(i, runEnd - i));
            if (fits(start, end)) {
                used = end - start;
                i = runEnd;
                continue;
            }
            // Anew up to the run, then one character at a time.
            startPiece();
            end = encoder->appendToBuffer(start, QStringView(text).mid(first, i - first));
            used = end - start;
            qsizetype k = i;
            while (k < runEnd) {
                const qsizetype n = codePointLength(text, k);
                end = encoder->appendToBuffer(start + used, QStringView(text).mid(k, n));
                if (!fits(start, end) && k > first)
                    break;
                used = end - start;
                k += n;
            }
            endPieceAt(k);
            i = first;
        }
    }
    if (first < text.size())
        pieces << text.mid(first);
    return pieces;
}

} // namespace irc
