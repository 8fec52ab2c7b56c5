#pragma once
#include <QString>

namespace tolvane::test {

// A private D-Bus session bus for one test process. The first call starts a
// dbus-daemon and points DBUS_SESSION_BUS_ADDRESS at it; QtDBus caches the
// session connection, so this must run before anything touches the bus.
// The daemon is ended when the process exits.
QString ensurePrivateBus();

// The same bus, open to every local user: for tests that run a desktop and
// the program as another user (through setpriv). Its socket lies in a folder
// of its own that every user may enter. The first call decides which kind
// of bus the process has.
QString ensureSharedPrivateBus();

} // namespace tolvane::test
