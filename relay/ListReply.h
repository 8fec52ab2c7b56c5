#pragma once
// Reading the reply to a LIST request: what kind of answer it is, and the
// scripts it lists.

#include "RelayState.h"

#include <QString>
#include <QtGlobal>

#include <vector>

namespace relay {

enum class ListOutcome {
    CommandMissing,    // result -1: the library refused the call
    Ignored,           // any other result but 0
    ConnectionFailure, // "Error:Server Connection Failure" or "Error:Server Not Owned By User", any letter case
    VAzivNotAlive,     // "Error: VAziv Is Not Alive", any letter case
    TimedOut,          // "Error:Timeout", any letter case: VAziv did not answer
    NotFound,          // begins with "404 Not Found", any letter case
    Listed,            // anything else: parse it (it may list nothing)
};

ListOutcome ClassifyListReply(qint32 result, const QString& reply);

// The scripts of a LIST reply: of its first 103 CR LF lines, up to a line
// "Connection: close", each line beginning with "ETag:" (exact case) gives
// one entry. ETag is the part before the first comma from the sixth
// character on, ScriptCode the part after it up to the next comma; in both
// each CR and each LF becomes a blank, as in a payload (a reply with bare LF
// line ends holds several lines in one CR LF line, and a line break would add
// a header line to every request to that script); then both are trimmed of
// blanks only (tabs stay). At most kScriptListSize entries; the rest are
// dropped.
std::vector<ScriptEntry> ParseScriptList(const QString& reply);

// Text with leading and trailing blanks (U+0020 only) removed.
QString TrimBlanks(const QString& text);

} // namespace relay
