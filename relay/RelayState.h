#pragma once
// The relay's program-wide state: whether and to what the relay is
// connected, the payload protocol, and the scripts of the last LIST reply.
// One instance lives in the relay object the program owns.

#include "Constants.h"

#include <QString>
#include <QtGlobal>

#include <array>

namespace relay {

// Room for the scripts of one LIST reply; later ones are dropped.
inline constexpr int kScriptListSize = 101;

struct ScriptEntry {
    QString ETag;
    QString ScriptCode;

    friend bool operator==(const ScriptEntry&, const ScriptEntry&) = default;
};

struct RelayState {
    // Relaying happens only while this is set.
    bool ZevaConnected = false;
    // Both non-empty: single mode, to this script; otherwise broadcast.
    QString TargetETag;
    QString TargetScript;
    // 2: KTW2 ("POST ZEVA/1.3"); any other value: KTW ("POST ZEVA/1.1").
    qint16 ZevaProtocol = tolvane::kKtw2Protocol;
    std::array<ScriptEntry, kScriptListSize> ScriptList;
    // Valid entries at the start of ScriptList.
    qint16 ScriptCount = 0;

    bool singleMode() const { return !TargetETag.isEmpty() && !TargetScript.isEmpty(); }

    // The protocol of the payload lines the handlers build: ZevaProtocol,
    // except in broadcast mode, whose "POST ZEVA/1.3 ... KTW2:" requests
    // always carry KTW2 lines, as the broadcast option's caption promises.
    qint16 payloadProtocol() const { return ZevaConnected && !singleMode() ? tolvane::kKtw2Protocol : ZevaProtocol; }
};

} // namespace relay
