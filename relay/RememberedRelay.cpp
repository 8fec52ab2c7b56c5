/*
 * Converts the relay's state to a remembered choice and to and from its stored texts. Also turns a
 * remembered choice plus a LIST answer into a Reconnect decision, which ApplyReconnect writes back
 * into RelayState. Storing and reading normalise: the protocol is 1 or 2, the target ALL or ONE,
 * and all scripts always means protocol 2.
 */
#include "RememberedRelay.h"

#include "RelayMessages.h"

namespace relay {
namespace {

const QString kAll = QStringLiteral("ALL");
const QString kOne = QStringLiteral("ONE");

} // namespace

std::optional<RememberedChoice> ChoiceToRemember(const RelayState& state) {
    if (!state.ZevaConnected)
        return std::nullopt;
    RememberedChoice choice;
    choice.allScripts = !state.singleMode();
    // Broadcast requests are KTW2 whatever the buttons said.
    choice.protocol = choice.allScripts ? qint16(2) : (state.ZevaProtocol == 2 ? qint16(2) : qint16(1));
    if (!choice.allScripts)
        choice.scriptCode = state.TargetScript;
    return choice;
}

StoredChoice StoreChoice(const RememberedChoice& choice) {
    return {QString::number(choice.protocol == 2 ? 2 : 1), choice.allScripts ? kAll : kOne,
            choice.allScripts ? QString() : choice.scriptCode};
}

std::optional<RememberedChoice> ReadStoredChoice(const StoredChoice& stored) {
    RememberedChoice choice;
    // Anything but "1" is the default protocol, as the program starts with.
    choice.protocol = stored.protocol.trimmed() == u"1" ? qint16(1) : qint16(2);
    // Trimmed and upper-cased, so " all " and "One" read as ALL and ONE.
    const QString target = stored.target.trimmed().toUpper();
    if (target == kAll) {
        choice.allScripts = true;
        // ALL overrides a stored "1": {"1", "ALL", ""} reads back as protocol 2.
        choice.protocol = 2;
        return choice;
    }
    if (target != kOne)
        return std::nullopt;
    choice.allScripts = false;
    choice.scriptCode = TrimBlanks(stored.script);
    // A ONE with a blank code is refused, keeping the rule that one script's code is never empty.
    if (choice.scriptCode.isEmpty())
        return std::nullopt;
    return choice;
}

Reconnect DecideReconnect(const RememberedChoice& choice, qint32 result, const QString& reply) {
    Reconnect r;
    r.protocol = choice.allScripts ? qint16(2) : choice.protocol;
    switch (ClassifyListReply(result, reply)) {
    case ListOutcome::ConnectionFailure:
    case ListOutcome::VAzivNotAlive:
    case ListOutcome::TimedOut:
        // The marker comes before the port: a host that is starting is asked
        // again a little later.
        r.outcome = Reconnect::Outcome::NotReady;
        r.notice = AutoConnectNoAnswerNotice();
        return r;
    case ListOutcome::CommandMissing:
    case ListOutcome::Ignored:
        r.outcome = Reconnect::Outcome::Failed;
        r.notice = AutoConnectNoAnswerNotice();
        return r;
    case ListOutcome::NotFound: break;
    case ListOutcome::Listed: break;
    }
    const std::vector<ScriptEntry> scripts = ParseScriptList(reply);
    if (scripts.empty()) {
        r.outcome = Reconnect::Outcome::NoScripts;
        r.notice = AutoConnectNoScriptsNotice();
        return r;
    }
    if (choice.allScripts) {
        r.outcome = Reconnect::Outcome::Connected;
        // Any non-empty list succeeds here, and etag and script stay empty, which RelayState reads
        // as broadcast.
        r.notice = AutoConnectedAllNotice(int(scripts.size()));
        return r;
    }
    for (const ScriptEntry& e : scripts) {
        // An entry with the right code but an empty ETag is passed over, so a later entry with the
        // same code and an ETag can still match.
        if (e.ScriptCode == choice.scriptCode && !e.ETag.isEmpty()) {
            r.outcome = Reconnect::Outcome::Connected;
            r.etag = e.ETag;
            r.script = e.ScriptCode;
            r.notice = AutoConnectedNotice(VisibleText(e.ScriptCode), VisibleText(e.ETag));
            return r;
        }
    }
    r.outcome = Reconnect::Outcome::ScriptGone;
    r.notice = AutoConnectScriptGoneNotice(VisibleText(choice.scriptCode));
    return r;
}

void ApplyReconnect(RelayState& state, const Reconnect& decision, const QString& reply) {
    // Cleared first, so every outcome but Connected leaves no target; ScriptList, ScriptCount and
    // ZevaProtocol then keep their old values.
    state.ZevaConnected = false;
    state.TargetETag.clear();
    state.TargetScript.clear();
    if (decision.outcome != Reconnect::Outcome::Connected)
        return;
    const std::vector<ScriptEntry> scripts = ParseScriptList(reply);
    state.ScriptCount = 0;
    for (const ScriptEntry& e : scripts)
        state.ScriptList[state.ScriptCount++] = e;
    state.TargetETag = decision.etag;
    state.TargetScript = decision.script;
    state.ZevaProtocol = decision.protocol;
    state.ZevaConnected = true;
}

} // namespace relay
