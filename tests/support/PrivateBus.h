#pragma once
#include <QString>

namespace tolvane::test {

// A private D-Bus session bus for one test process. The first call starts a
// dbus-daemon and points DBUS_SESSION_BUS_ADDRESS at it; QtDBus caches the
// session connection, so this must run before anything touches the bus.
// The daemon is ended when the process exits.
QString ensurePrivateBus();

} // namespace tolvane::test
