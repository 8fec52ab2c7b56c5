#pragma once
// The relay's choice kept across runs: the protocol, all scripts or one, and
// for one its script code. Never its ETag: VAziv hands out new ETags when it
// starts again, while a script keeps its code. What to do with a remembered
// choice and a fresh LIST reply is decided here, without widgets or files.

#include "ListReply.h"
#include "RelayState.h"

#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace relay {

struct RememberedChoice {
    qint16 protocol = 2;
    bool allScripts = true;
    QString scriptCode; // one script: its code, never empty

    friend bool operator==(const RememberedChoice&, const RememberedChoice&) = default;
};

// What a successful connect leaves to remember; nothing while disconnected.
// A script listed without a code connects in broadcast mode, so it is
// remembered as all scripts.
std::optional<RememberedChoice> ChoiceToRemember(const RelayState& state);

// The stored texts of a choice, and back. A section that does not read as a
// whole choice (an unknown target, one script without a code) counts as none.
struct StoredChoice {
    QString protocol; // "1" or "2"
    QString target;   // "ALL" or "ONE"
    QString script;   // the code for "ONE", else empty
};
StoredChoice StoreChoice(const RememberedChoice& choice);
std::optional<RememberedChoice> ReadStoredChoice(const StoredChoice& stored);

// What connecting by itself to a remembered choice comes to.
struct Reconnect {
    enum class Outcome {
        Connected,  // state set: one script found by its code, or all
        ScriptGone, // the code is not listed: disconnected
        NoScripts,  // VAziv lists nothing: disconnected
        NotReady,   // VAziv did not answer yet (starting): try again soon
        Failed,     // VAziv refused (library, -1): disconnected, said once
    };
    Outcome outcome = Outcome::Failed;
    QString etag;   // Connected to one script: its ETag in this list
    QString script; // and its code
    qint16 protocol = 2;
    // The one line for the lower pane.
    QString notice;
};

// The decision for a LIST answer (result and reply text, as classified by
// ClassifyListReply). The first listed script with exactly the remembered
// code wins.
Reconnect DecideReconnect(const RememberedChoice& choice, qint32 result, const QString& reply);

// Applies a Connected decision to the state (the scripts listed, the target,
// the protocol); any other decision leaves it disconnected.
void ApplyReconnect(RelayState& state, const Reconnect& decision, const QString& reply);

} // namespace relay
