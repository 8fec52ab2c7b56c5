#pragma once
// Values the program, libpellum.so and the stand-ins must agree on. Plain
// C++ without Qt: zeva/ links nothing of the program.

namespace tolvane {

// The named markers: the program's presence, and VAziv's while it runs.
inline constexpr const char* kPresenceMarker = "TKTWndMutex";
inline constexpr const char* kVAzivMarker = "TMemoManWndMutex";

// VAziv serves ZEVA on this TCP port.
inline constexpr int kZevaPort = 21923;

// The ZEVA payload protocol numbers: KTW2, and the one the KTW option
// writes (any number but KTW2's means KTW).
inline constexpr int kKtw2Protocol = 2;
inline constexpr int kKtwProtocol = 1;

// The stand-ins' own version, apart from the program's: what kavori-sim and
// kavori-irc give for --version, for the Version operation and (kavori-irc)
// for a CTCP VERSION.
inline constexpr const char* kStandInVersion = "1.0";
inline constexpr const char* kKavoriSimVersion = "kavori-sim 1.0";
inline constexpr const char* kKavoriIrcVersion = "kavori-irc 1.0";

} // namespace tolvane
