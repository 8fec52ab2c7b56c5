#pragma once
// A table case prints as its name in GoogleTest's messages. GoogleTest finds
// PrintTo next to the case's type, so bring it there once per file:
//     using tolvane::test::PrintTo;
// in the namespace that holds the case structs.

#include <ostream>

namespace tolvane::test {

template <typename Case>
requires requires(const Case& c, std::ostream& os) { os << c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

} // namespace tolvane::test
