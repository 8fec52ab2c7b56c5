#pragma once
#include <QString>

namespace relay {

// Where the event handlers hand each event's relay text: the relay itself,
// or a recording fake in tests.
class RelayPort {
public:
    virtual ~RelayPort() = default;
    // The payload protocol: 2 is KTW2, any other value KTW.
    virtual qint16 protocol() const = 0;
    // Sends the payload to the connected script(s); nothing while
    // disconnected.
    virtual void RelayPayload(const QString& payload) = 0;
};

} // namespace relay
