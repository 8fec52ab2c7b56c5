/*
 * Matches with one backtrack point: the last star and the text position where its run began.
 */
#include "Glob.h"

namespace base {

bool GlobMatch(QStringView pattern, QStringView text, Wildcards wildcards) {
    const bool question = wildcards == Wildcards::StarAndQuestion;
    qsizetype p = 0, t = 0, star = -1, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && ((question && pattern[p] == QLatin1Char('?')) || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star >= 0) {
            // A mismatch after a star lets that star take one more character: "a*c" against "abbc"
            // grows the star from "" to "b" to "bb".
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match the empty rest.
    while (p < pattern.size() && pattern[p] == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

} // namespace base
