#pragma once
// The SASL mechanisms this client speaks, in one table: the exchange takes
// them from it in order of preference, the settings file takes their names
// from it, and so do --help and the error texts.

#include <QString>
#include <QStringList>

#include <array>

namespace irc {

struct SaslMechanismInfo {
    const char* name; // as servers spell it
    // It sends the password (PLAIN) or proves it (SCRAM). A server that
    // refuses one of them has refused the password: none other follows.
    // EXTERNAL offers the client certificate instead.
    bool password;
    // Tried when the server lists no mechanisms (a bare "sasl").
    bool unlisted;
};

// In order of preference: the certificate, then SCRAM (the password never
// crosses the wire and the server must prove it knows it), then PLAIN.
inline constexpr std::array<SaslMechanismInfo, 4> SaslMechanismTable{{
    {"EXTERNAL", false, true},
    {"SCRAM-SHA-512", true, false},
    {"SCRAM-SHA-256", true, false},
    {"PLAIN", true, true},
}};

// The row of a mechanism; null for one this client does not speak.
inline const SaslMechanismInfo* saslMechanism(QStringView name) {
    for (const SaslMechanismInfo& m : SaslMechanismTable)
        if (name == QLatin1String(m.name))
            return &m;
    return nullptr;
}

// The names, in order of preference.
inline QStringList saslMechanismNames() {
    QStringList names;
    for (const SaslMechanismInfo& m : SaslMechanismTable)
        names << QLatin1String(m.name);
    return names;
}

} // namespace irc
