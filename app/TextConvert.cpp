/*
 * Parses decimal numbers out of settings texts. scanNumber finds where one number ends, and
 * valueOf converts that ASCII slice. valueOf uses from_chars after splitting off the sign, and
 * turns an out-of-range value into infinity or 0 by way of decimalExponent. LeadingNumber and
 * ToNumber differ only in whether text may follow the number. ToSingle, ToBoolean and ToInt32
 * build on ToNumber and add a range check or the two words. Here "blanks" means space and tab,
 * while TrimSpaces trims spaces only.
 */
#include "TextConvert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace app {

namespace {

bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

QStringView trimBlanks(QStringView text) {
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.mid(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// Scans a number at text[pos]: [+-] digits [. digits] [eE [+-] digits].
// Returns its end, or pos when there is none. The mantissa needs at least one
// digit; an exponent without digits is not part of the number.
qsizetype scanNumber(QStringView text, qsizetype pos) {
    qsizetype i = pos;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        ++i;
    qsizetype digits = 0;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
        ++digits;
    }
    // "5." scans with its dot and ".5" counts one digit. "." or "+" alone has no digit and gives
    // pos.
    if (i < text.size() && text[i] == QLatin1Char('.')) {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return pos;
    // In "1e" or "1e+" the scan stops before the e. So ToNumber("1e") fails on the leftover "e",
    // while LeadingNumber gives 1.
    if (i < text.size() && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        qsizetype j = i + 1;
        if (j < text.size() && (text[j] == QLatin1Char('+') || text[j] == QLatin1Char('-')))
            ++j;
        const qsizetype expStart = j;
        while (j < text.size() && isDigit(text[j]))
            ++j;
        if (j > expStart)
            i = j;
    }
    return i;
}

// Rough decimal magnitude of an unsigned number text: positive for large
// numbers, negative or zero for small ones. Only used to tell an overflow
// from an underflow.
long long decimalExponent(const std::string& s) {
    const std::size_t e = s.find_first_of("eE");
    const std::string mantissa = s.substr(0, e);
    long long exponent = 0;
    if (e != std::string::npos) {
        const std::string digits = s.substr(e + 1);
        const bool neg = !digits.empty() && digits[0] == '-';
        for (char c : digits) {
            if (c >= '0' && c <= '9')
                exponent = std::min<long long>(exponent * 10 + (c - '0'), 1000000000LL);
        }
        if (neg)
            exponent = -exponent;
    }
    const std::size_t dot = mantissa.find('.');
    const std::string intPart = mantissa.substr(0, dot);
    const std::size_t firstNonZero = intPart.find_first_not_of('0');
    // "123.4e5": the integer part "123" has 3 significant digits, giving 5 + 3 = 8, so it
    // overflows to infinity.
    if (firstNonZero != std::string::npos)
        return exponent + static_cast<long long>(intPart.size() - firstNonZero);
    const std::string frac = dot == std::string::npos ? std::string() : mantissa.substr(dot + 1);
    const std::size_t lead = frac.find_first_not_of('0');
    // "0.0001e-400": the integer part is all zeros and the fraction has 3 leading zeros, giving
    // -400 - 3 = -403, so it becomes 0.
    return exponent - static_cast<long long>(lead == std::string::npos ? frac.size() : lead);
}

// Value of a scanned number (ASCII only, so no locale is involved).
double valueOf(QStringView number) {
    // scanNumber admits only ASCII digits, signs, the dot and e, so toLatin1 loses nothing.
    std::string s = number.toLatin1().toStdString();
    bool negative = false;
    // from_chars rejects a leading '+', so the sign is removed and applied again afterwards.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.erase(0, 1);
    }
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // On out_of_range, from_chars leaves v untouched, so the result is set here explicitly.
    if (r.ec == std::errc::result_out_of_range)
        v = decimalExponent(s) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -v : v;
}

qsizetype skipBlanks(QStringView text, qsizetype i) {
    while (i < text.size() && isBlank(text[i]))
        ++i;
    return i;
}

} // namespace

QString TrimSpaces(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Only U+0020 is trimmed: "\t1 " gives "\t1".
    while (begin < end && text[begin] == QLatin1Char(' '))
        ++begin;
    while (end > begin && text[end - 1] == QLatin1Char(' '))
        --end;
    return text.mid(begin, end - begin).toString();
}

double LeadingNumber(QStringView text) {
    const qsizetype start = skipBlanks(text, 0);
    const qsizetype end = scanNumber(text, start);
    // "abc" gives 0, and "  -2.5x" gives -2.5.
    return end == start ? 0.0 : valueOf(text.mid(start, end - start));
}

std::optional<double> ToNumber(QStringView text) {
    const qsizetype start = skipBlanks(text, 0);
    const qsizetype end = scanNumber(text, start);
    // For " 12 " the number ends at index 3 and skipBlanks reaches 4, the size, so the result is
    // 12.
    if (end == start || skipBlanks(text, end) != text.size())
        return std::nullopt;
    return valueOf(text.mid(start, end - start));
}

std::optional<float> ToSingle(QStringView text) {
    const std::optional<double> v = ToNumber(text);
    // "1e39" is finite as a double but above the float maximum, so it fails, as does an infinity
    // from overflow.
    if (!v || !std::isfinite(*v) || std::fabs(*v) > std::numeric_limits<float>::max())
        return std::nullopt;
    return static_cast<float>(*v);
}

std::optional<bool> ToBoolean(QStringView text) {
    // The words are trimmed here, while numbers use ToNumber's own blank skipping. So " 0 " is
    // false and "yes" fails.
    const QStringView word = trimBlanks(text);
    if (word.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (word.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    const std::optional<double> v = ToNumber(text);
    if (!v)
        return std::nullopt;
    return *v != 0.0;
}

std::optional<qint32> ToInt32(QStringView text) {
    const std::optional<double> v = ToNumber(text);
    if (!v || !std::isfinite(*v))
        return std::nullopt;
    // nearbyint rounds halves to even in the default rounding mode.
    const double r = std::nearbyint(*v);
    // The range is checked after rounding. "2147483647.4" gives 2147483647, but "2147483647.5"
    // rounds to the even 2147483648 and fails.
    if (r < double(std::numeric_limits<qint32>::min()) || r > double(std::numeric_limits<qint32>::max()))
        return std::nullopt;
    return static_cast<qint32>(r);
}

} // namespace app
