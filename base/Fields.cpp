/*
 * Both functions find the start of field n by skipping n delimiters with skipFields, then cut from
 * there: GetField stops at the next delimiter, GetFieldsFrom takes the rest.
 */
#include "Fields.h"

namespace base {

namespace {

// Position just behind the n-th delimiter, or -1 when fewer occur.
qsizetype skipFields(QStringView text, QStringView delimiter, int n) {
    qsizetype start = 0;
    for (int i = 0; i < n; ++i) {
        // Checked inside the loop, so n = 0 still returns 0 with an empty delimiter, and field 0
        // is the whole text.
        if (delimiter.isEmpty())
            return -1;
        const qsizetype at = text.indexOf(delimiter, start);
        if (at < 0)
            return -1;
        start = at + delimiter.size();
    }
    return start;
}

} // namespace

QString GetField(QStringView text, QStringView delimiter, int n) {
    const qsizetype start = skipFields(text, delimiter, n < 0 ? 0 : n);
    if (start < 0)
        return {};
    // For "a,b,c" with "," and n = 1: the start is 2, the next delimiter is at 3, and the result
    // is "b".
    const qsizetype end = delimiter.isEmpty() ? -1 : text.indexOf(delimiter, start);
    return (end < 0 ? text.mid(start) : text.mid(start, end - start)).toString();
}

QString GetFieldsFrom(QStringView text, QStringView delimiter, int n) {
    const qsizetype start = skipFields(text, delimiter, n < 0 ? 0 : n);
    if (start < 0)
        return {};
    return text.mid(start).toString();
}

} // namespace base
