// A remembered relay choice read back from the settings file, and the
// decision a LIST reply then gives. Input: the stored protocol, target and
// script code on the first three lines, the reply after them.
// A choice read back stores as the same texts and reads as itself again;
// one script always has a code; connecting to one script finds exactly the
// remembered code with an ETag; the state it leaves remembers the same
// choice; the notice for the pane is one line.

#include "FuzzSupport.h"

#include "RememberedRelay.h"

using namespace relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const StoredChoice stored{input.section(QLatin1Char('\n'), 0, 0), input.section(QLatin1Char('\n'), 1, 1),
                              input.section(QLatin1Char('\n'), 2, 2)};
    const QString reply = input.section(QLatin1Char('\n'), 3);

    const std::optional<RememberedChoice> choice = ReadStoredChoice(stored);
    if (!choice)
        return 0;
    FUZZ_CHECK(choice->protocol == 1 || choice->protocol == 2, QString::number(choice->protocol));
    if (!choice->allScripts)
        FUZZ_CHECK(!choice->scriptCode.isEmpty() && TrimBlanks(choice->scriptCode) == choice->scriptCode,
                   fuzz::visible(choice->scriptCode));
    const std::optional<RememberedChoice> again = ReadStoredChoice(StoreChoice(*choice));
    FUZZ_CHECK(again && *again == *choice, fuzz::visible(stored.script));

    for (const qint32 result : {0, -1, 3}) {
        const Reconnect r = DecideReconnect(*choice, result, reply);
        FUZZ_CHECK(!r.notice.contains(QLatin1Char('\n')) && !r.notice.contains(QLatin1Char('\r')),
                   fuzz::visible(r.notice));
        RelayState state;
        ApplyReconnect(state, r, reply);
        FUZZ_CHECK(state.ScriptCount >= 0 && state.ScriptCount <= kScriptListSize, QString::number(state.ScriptCount));
        if (r.outcome != Reconnect::Outcome::Connected) {
            FUZZ_CHECK(!state.ZevaConnected, QString());
            continue;
        }
        FUZZ_CHECK(result == 0 && state.ZevaConnected && state.ScriptCount > 0, QString());
        if (!choice->allScripts) {
            FUZZ_CHECK(r.script == choice->scriptCode && !r.etag.isEmpty(), fuzz::visible(r.script));
            FUZZ_CHECK(state.singleMode(), QString());
        }
        const std::optional<RememberedChoice> remembered = ChoiceToRemember(state);
        FUZZ_CHECK(remembered && *remembered == *choice,
                   fuzz::visible(remembered ? remembered->scriptCode : QString()));
    }
    return 0;
}
