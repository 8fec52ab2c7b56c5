/*
 * Classifies a LIST reply first by the library's result and only then by exact error texts, so an
 * error text with a nonzero result counts as Ignored. ParseScriptList then reads the lines of a
 * reply classed Listed into script entries.
 */
#include "ListReply.h"

#include "Fields.h"
#include "PostRequest.h"

namespace relay {

namespace {

// A reply holds at most this many lines that are looked at.
constexpr int kMaxListLines = 103;

} // namespace

ListOutcome ClassifyListReply(qint32 result, const QString& reply) {
    // Checked before any other nonzero result, which would otherwise swallow it as Ignored.
    if (result == -1)
        return ListOutcome::CommandMissing;
    if (result != 0)
        return ListOutcome::Ignored;
    // A listener of another user's on VAziv's port: pellum sent nothing,
    // as when nothing listens.
    if (reply.compare(u"Error:Server Connection Failure", Qt::CaseInsensitive) == 0 ||
        reply.compare(u"Error:Server Not Owned By User", Qt::CaseInsensitive) == 0)
        return ListOutcome::ConnectionFailure;
    if (reply.compare(u"Error: VAziv Is Not Alive", Qt::CaseInsensitive) == 0)
        return ListOutcome::VAzivNotAlive;
    if (reply.compare(u"Error:Timeout", Qt::CaseInsensitive) == 0)
        return ListOutcome::TimedOut;
    // Only the first 13 characters count: "404 Not Found: no such host" gives NotFound.
    if (reply.size() >= 13 && QStringView(reply).left(13).compare(u"404 Not Found", Qt::CaseInsensitive) == 0)
        return ListOutcome::NotFound;
    return ListOutcome::Listed;
}

QString TrimBlanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u' ')
        ++begin;
    while (end > begin && text[end - 1] == u' ')
        --end;
    return text.mid(begin, end - begin);
}

std::vector<ScriptEntry> ParseScriptList(const QString& reply) {
    std::vector<ScriptEntry> entries;
    for (int n = 0; n < kMaxListLines; ++n) {
        const QString line = base::GetField(reply, u"\r\n", n);
        // Compared exactly, with letter case, as the whole line.
        if (line == u"Connection: close")
            break;
        if (!line.startsWith(u"ETag:", Qt::CaseSensitive))
            continue;
        // Further ETag lines are skipped rather than ending the loop.
        if (entries.size() >= static_cast<size_t>(kScriptListSize))
            continue; // no room: the first entries are kept
        ScriptEntry e;
        // For "ETag: abc ,PE-LUNO-001", mid(5) drops the tag, giving ETag "abc" and ScriptCode
        // "PE-LUNO-001" after trimming.
        e.ETag = TrimBlanks(FlattenPayload(base::GetField(line, u",", 0).mid(5)));
        e.ScriptCode = TrimBlanks(FlattenPayload(base::GetField(line, u",", 1)));
        entries.push_back(std::move(e));
    }
    return entries;
}

} // namespace relay
