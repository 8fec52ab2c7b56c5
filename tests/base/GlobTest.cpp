/*
 * Matches each pattern against its text twice, once with only "*" as a wildcard and once with "?"
 * as well, so the two columns differ only where a "?" appears. Matching covers the whole text and
 * is case-sensitive. "*" takes any run, empty included, and "?" takes exactly one character; under
 * Wildcards::Star a "?" matches only itself.
 */
#include "Glob.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

using base::Wildcards;

TEST(GlobTest, StarAndQuestionMark) {
    // clang-format off
    const struct {
        const char* pattern;
        const char* text;
        bool star;             // with "*" alone
        bool starAndQuestion;  // with "?" as well
    } rows[] = {
        {"",            "",                 true,  true},
        {"",            "a",                false, false},
        {"*",           "",                 true,  true},
        {"*",           "anything",         true,  true},
        {"*",           "*starts with one", true,  true},
        {"a*",          "a*b",              true,  true},
        {"*@host",      "u@host",           true,  true},
        {"*@host",      "u@host.evil",      false, false},
        {"*!*@*.jp",    "n!u@h.example.jp", true,  true},
        {"a*b*c",       "aXbYbZc",          true,  true},
        {"a*b*c",       "aXbYbZ",           false, false},
        {"**",          "x",                true,  true},
        {"h?st",        "host",             false, true},
        {"h?st",        "h?st",             true,  true},
        {"?",           "",                 false, false},
        {"exact",       "Exact",            false, false},
    };
    // clang-format on
    for (const auto& r : rows) {
        // All rows are ASCII, so decoding them as Latin-1 leaves them unchanged.
        const QString p = QString::fromLatin1(r.pattern), t = QString::fromLatin1(r.text);
        EXPECT_EQ(base::GlobMatch(p, t, Wildcards::Star), r.star) << r.pattern << " ~ " << r.text;
        EXPECT_EQ(base::GlobMatch(p, t, Wildcards::StarAndQuestion), r.starAndQuestion) << r.pattern << " ~ " << r.text;
    }
}

} // namespace
