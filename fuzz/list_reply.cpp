// The reply to a LIST request, as a ZEVA server of anyone's could send it.
// The header's rules give the number of entries by themselves (lines of the
// first 103 that begin with "ETag:", up to "Connection: close", at most
// 101), and each entry holds no CR, LF or comma and no blank at either end.

#include "FuzzSupport.h"

#include "ListReply.h"

using namespace relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString reply = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    const ListOutcome outcome = ClassifyListReply(0, reply);
    FUZZ_CHECK(ClassifyListReply(-1, reply) == ListOutcome::CommandMissing, QString());
    FUZZ_CHECK(ClassifyListReply(7, reply) == ListOutcome::Ignored, QString());
    if (reply.startsWith(QLatin1String("404 not found"), Qt::CaseInsensitive))
        FUZZ_CHECK(outcome == ListOutcome::NotFound, fuzz::visible(reply.left(40)));

    const std::vector<ScriptEntry> entries = ParseScriptList(reply);
    qsizetype expected = 0;
    const QStringList lines = reply.split(QStringLiteral("\r\n"));
    for (qsizetype i = 0; i < lines.size() && i < 103; ++i) {
        if (lines[i] == QLatin1String("Connection: close"))
            break;
        if (lines[i].startsWith(QLatin1String("ETag:")))
            ++expected;
    }
    FUZZ_CHECK(qsizetype(entries.size()) == qMin<qsizetype>(expected, kScriptListSize),
               QStringLiteral("%1 entries for %2 ETag lines").arg(entries.size()).arg(expected));

    auto clean = [](const QString& s) {
        return !s.contains(QLatin1Char('\r')) && !s.contains(QLatin1Char('\n')) && !s.contains(QLatin1Char(',')) &&
               !s.startsWith(QLatin1Char(' ')) && !s.endsWith(QLatin1Char(' '));
    };
    for (const ScriptEntry& e : entries) {
        FUZZ_CHECK(clean(e.ETag), fuzz::visible(e.ETag));
        FUZZ_CHECK(clean(e.ScriptCode), fuzz::visible(e.ScriptCode));
        FUZZ_CHECK(TrimBlanks(e.ETag) == e.ETag, fuzz::visible(e.ETag));
    }
    return 0;
}
