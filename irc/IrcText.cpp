#include "IrcText.h"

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
    QStringEncoder enc(m_nameBytes.constData());
    QByteArray out = enc.encode(text);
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
    QStringDecoder dec(m_nameBytes.constData());
    return dec.decode(bytes);
}

namespace {

int utf8Length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

} // namespace

QStringList splitToFit(const QString& text, int maxBytes, const Codec& codec) {
    QStringList pieces;
    if (text.isEmpty() || maxBytes <= 0)
        return pieces;
    // Code point boundaries, so no piece ends inside a surrogate pair.
    QList<qsizetype> bounds;
    bounds.reserve(text.size() + 1);
    for (qsizetype i = 0; i < text.size();) {
        bounds << i;
        i += (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
    }
    bounds << text.size();

    qsizetype first = 0; // index into bounds
    const qsizetype last = bounds.size() - 1;
    while (first < last) {
        qsizetype best = first + 1; // one character always goes, even if too long
        if (codec.isUtf8()) {
            int bytes = 0;
            qsizetype k = first;
            while (k < last) {
                const QString ch = text.mid(bounds[k], bounds[k + 1] - bounds[k]);
                const int len = utf8Length(ch.toUcs4().value(0));
                if (bytes + len > maxBytes)
                    break;
                bytes += len;
                ++k;
            }
            best = qMax(k, first + 1);
        } else {
            // A stateful set's size is not a sum of characters: search the
            // longest prefix that still fits, encoded as a whole.
            qsizetype lo = first + 1, hi = last;
            auto fits = [&](qsizetype k) {
                return codec.encode(text.mid(bounds[first], bounds[k] - bounds[first])).size() <= maxBytes;
            };
            if (!fits(lo)) {
                best = lo;
            } else {
                while (lo < hi) {
                    const qsizetype mid = (lo + hi + 1) / 2;
                    if (fits(mid))
                        lo = mid;
                    else
                        hi = mid - 1;
                }
                best = lo;
            }
        }
        // Servers strip the spaces that end a line, so a piece never ends
        // in one: they open the next piece instead.
        if (best < last) {
            qsizetype keep = best;
            while (keep > first + 1 && text.at(bounds[keep - 1]) == QLatin1Char(' '))
                --keep;
            if (text.at(bounds[keep - 1]) != QLatin1Char(' '))
                best = keep;
        }
        pieces << text.mid(bounds[first], bounds[best] - bounds[first]);
        first = best;
    }
    return pieces;
}

} // namespace irc
