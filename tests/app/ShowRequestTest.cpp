// The activation token a second start hands the running copy: printable
// ASCII without blanks, at most 256 bytes, else none at all.

#include "ShowRequest.h"

#include <gtest/gtest.h>

namespace {

TEST(ShowRequestTest, ActivationTokenIsTakenOnlyWhenItCanBeUsedAsItStands) {
    struct Case {
        const char* name;
        QString token;
        bool kept;
    };
    const Case cases[] = {
        {"none", QString(), true},
        {"a token as compositors make them", QStringLiteral("sway-1234_abcd-EF"), true},
        {"256 bytes, the most", QString(256, QLatin1Char('a')), true},
        {"257 bytes", QString(257, QLatin1Char('a')), false},
        {"! and ~, the first and last printable", QStringLiteral("!~"), true},
        {"a blank", QStringLiteral("a b"), false},
        {"a control character", QStringLiteral("a\x1f"), false},
        {"DEL", QStringLiteral("a\x7f"), false},
        {"a newline", QStringLiteral("a\nb"), false},
        {"beyond ASCII", QStringLiteral("a\u00e9"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::AcceptActivationToken(c.token), c.kept ? c.token : QString());
    }
}

} // namespace
