/*
 * Turns automation values into "TYPE:VALUE" text and back. renderValue dispatches on the variant's
 * meta type, quoting strings through the local quoted helper and recursing once per QDBusVariant
 * layer. parseValue reads only the s, n, i, b and d prefixes, so a value rendered with any other
 * letter comes back as plain text.
 */
#include "ValueText.h"

#include <QDBusArgument>
#include <QDBusVariant>

#include <limits>

namespace kavorisim {
namespace {

// Wraps s in double quotes and escapes backslash, quote, newline, CR and tab by name. Any other
// control character or DEL becomes \x with two lowercase hex digits, so U+0001 becomes \x01. Every
// other character, non-ASCII included, passes through unchanged.
QString quoted(const QString& s) {
    QString out;
    out.reserve(s.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : s) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

} // namespace

QString renderValue(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::QString: return QLatin1String("s:") + quoted(v.toString());
    case QMetaType::Short: return QStringLiteral("n:%1").arg(v.value<short>());
    case QMetaType::UShort: return QStringLiteral("q:%1").arg(v.value<ushort>());
    case QMetaType::Int: return QStringLiteral("i:%1").arg(v.toInt());
    case QMetaType::UInt: return QStringLiteral("u:%1").arg(v.toUInt());
    case QMetaType::LongLong: return QStringLiteral("x:%1").arg(v.toLongLong());
    case QMetaType::ULongLong: return QStringLiteral("t:%1").arg(v.toULongLong());
    case QMetaType::UChar: return QStringLiteral("y:%1").arg(v.value<uchar>());
    case QMetaType::Bool: return v.toBool() ? QStringLiteral("b:true") : QStringLiteral("b:false");
    case QMetaType::Double: return QStringLiteral("d:%1").arg(v.toDouble());
    default: break;
    }
    // The inner value is rendered again after the prefix, so a QDBusVariant holding int 42 renders
    // as v:i:42.
    if (v.metaType() == QMetaType::fromType<QDBusVariant>())
        return QLatin1String("v:") + renderValue(v.value<QDBusVariant>().variant());
    // Only the signature of the argument is kept, for example "a{sv}:?".
    if (v.metaType() == QMetaType::fromType<QDBusArgument>())
        return v.value<QDBusArgument>().currentSignature() + QLatin1String(":?");
    return QStringLiteral("?:?");
}

std::optional<QVariant> parseValue(const QString& text) {
    // Text with no "X:" prefix, such as "hello" or "", is taken whole as a string value.
    if (text.size() < 2 || text.at(1) != QLatin1Char(':'))
        return QVariant(text);
    const QString body = text.mid(2);
    bool ok = false;
    switch (text.at(0).unicode()) {
    case 's': return QVariant(body);
    case 'n': {
        const int x = body.toInt(&ok);
        // The range is checked in int because toInt accepts any int: "n:40000" passes toInt but
        // lies outside short's range, so it gives nullopt.
        if (!ok || x < std::numeric_limits<short>::min() || x > std::numeric_limits<short>::max())
            return std::nullopt;
        return QVariant::fromValue<short>(short(x));
    }
    case 'i': {
        const int x = body.toInt(&ok);
        if (!ok)
            return std::nullopt;
        return QVariant::fromValue<int>(x);
    }
    case 'b':
        // Only these exact lowercase words are accepted; "b:1" or "b:True" gives nullopt.
        if (body == QLatin1String("true"))
            return QVariant(true);
        if (body == QLatin1String("false"))
            return QVariant(false);
        return std::nullopt;
    case 'd': {
        const double x = body.toDouble(&ok);
        if (!ok)
            return std::nullopt;
        return QVariant(x);
    }
    // An unknown prefix keeps the whole text, prefix included, so "u:5" becomes the string "u:5".
    default: return QVariant(text);
    }
}

} // namespace kavorisim
