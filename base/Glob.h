#pragma once
// Wildcard patterns as IRC uses them, for masks of nicks and addresses.

#include <QStringView>

namespace base {

enum class Wildcards {
    Star,            // "*": any run of characters
    StarAndQuestion, // and "?": any one character
};

// text matches pattern as a whole. Characters are compared as they stand:
// fold both sides first where letter case must not count. Greedy with one
// step back to the last "*", so never worse than pattern times text.
bool GlobMatch(QStringView pattern, QStringView text, Wildcards wildcards);

} // namespace base
