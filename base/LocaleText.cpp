/*
 * Every conversion picks a Qt converter for the charset name and falls back to UTF-8 when the name
 * is a UTF-8 spelling or Qt rejects it. The locale functions pass LocaleCharset, which calls
 * nl_langinfo again each time.
 */
#include "LocaleText.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <langinfo.h>

namespace base {

namespace {

bool isUtf8Name(const QByteArray& name) {
    const QByteArray n = name.toUpper();
    return n == "UTF-8" || n == "UTF8";
}

QStringDecoder decoderFor(const QByteArray& charset) {
    // UTF-8 spellings go straight to the built-in converter, not through a lookup by name.
    if (!isUtf8Name(charset)) {
        QStringDecoder d(charset.constData());
        if (d.isValid())
            return d;
    }
    return QStringDecoder(QStringConverter::Utf8);
}

QStringEncoder encoderFor(const QByteArray& charset) {
    if (!isUtf8Name(charset)) {
        QStringEncoder e(charset.constData());
        if (e.isValid())
            return e;
    }
    return QStringEncoder(QStringConverter::Utf8);
}

} // namespace

QByteArray LocaleCharset() {
    const QByteArray name(nl_langinfo(CODESET));
    const QByteArray upper = name.toUpper();
    if (name.isEmpty() || upper == "ANSI_X3.4-1968" || upper == "ASCII" || upper == "US-ASCII")
        return QByteArrayLiteral("UTF-8");
    // Qt's UTF-8 decoder is used whenever it cannot convert the set by name, so the set's name is
    // reported as "UTF-8" too.
    if (isUtf8Name(name) || !QStringDecoder(name.constData()).isValid())
        return QByteArrayLiteral("UTF-8");
    return name;
}

QString DecodeCharset(QByteArrayView bytes, const QByteArray& charset) {
    QStringDecoder d = decoderFor(charset);
    return d.decode(bytes);
}

QByteArray EncodeCharset(QStringView text, const QByteArray& charset) {
    QStringEncoder e = encoderFor(charset);
    return e.encode(text);
}

QString FromLocale(QByteArrayView bytes) { return DecodeCharset(bytes, LocaleCharset()); }

QByteArray ToLocale(QStringView text) { return EncodeCharset(text, LocaleCharset()); }

// A charset name that Qt rejects is measured in UTF-8.
QString CutToBytes(QStringView text, qsizetype maxBytes, const QByteArray& charset) {
    if (maxBytes <= 0)
        return {};
    QStringEncoder e = encoderFor(charset);
    qsizetype used = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        // One character: a surrogate pair stays whole.
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const qsizetype len = pair ? 2 : 1;
        // Each character is encoded alone and its bytes are added up. In UTF-8 with maxBytes 4,
        // "aé€" costs 1, 2, then 3 bytes, and 3 + 3 > 4 leaves "aé".
        const qsizetype bytes = QByteArray(e.encode(text.mid(i, len))).size();
        if (used + bytes > maxBytes)
            break;
        used += bytes;
        i += len;
    }
    return text.left(i).toString();
}

} // namespace base
