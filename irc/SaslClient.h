#pragma once
// SASL over AUTHENTICATE: the mechanism chosen from what the setting holds
// and the server lists (sasl=..., 908), the payloads in 400-byte pieces
// both ways, and the outcome from 900-908.

#include "IrcLine.h"
#include "IrcMessage.h"
#include "SaslMechanisms.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace irc {

// A PBKDF2 key that SCRAM waits for. Servers may ask for up to 600,000
// iterations, seconds of work: the owner of the event loop runs it on
// another thread and hands the key back.
struct KeyDerivation {
    QCryptographicHash::Algorithm hash = QCryptographicHash::Sha256;
    QByteArray password;
    QByteArray salt;
    int iterations = 0;
    QByteArray run() const;
};

// One mechanism's side of the exchange: the server's challenge in, our
// answer out; nothing when the exchange must stop (a forged server answer).
class SaslMechanism {
public:
    virtual ~SaslMechanism() = default;
    virtual std::optional<QByteArray> respond(const QByteArray& challenge) = 0;
    // Whether the exchange proved the server knows the password too.
    virtual bool complete() const { return true; }
    virtual QString failure() const { return QString(); }
    // After respond(): the answer waits for this key; nothing is sent yet.
    virtual std::optional<KeyDerivation> takeDerivation() { return std::nullopt; }
    // The key derived: the answer, or nothing when the exchange must stop.
    virtual std::optional<QByteArray> derived(const QByteArray&) { return std::nullopt; }
};

class SaslClient {
public:
    struct Setup {
        QString user;
        QString password;
        bool certificate = false;          // a client certificate on a TLS connection
        QString mechanism;                 // the one the user chose; empty: from the server's list
        std::function<QByteArray()> nonce; // SCRAM's random part; a fresh one per exchange
        // SCRAM's key is derived apart (takeDerivation, keyDerived), not
        // inside onAuthenticate.
        bool deriveApart = false;
    };

    enum class State { Idle, Going, Succeeded, Failed };

    void reset();
    State state() const { return m_state; }
    bool active() const { return m_state == State::Going; }
    bool succeeded() const { return m_state == State::Succeeded; }
    // The server registered us before the exchange ended: it failed, for this reason.
    void abandon(const QString& why);

    // Starts with the mechanism the user chose, or else the best both sides
    // have, by SaslMechanismTable. Only one mechanism with the password is
    // tried per connection: a 904 to it ends SASL; only a refused EXTERNAL
    // moves on to the next. listed is the capability's value, empty when
    // the server lists none (then the table's unlisted ones). The reason
    // when there is none, and failed.
    std::optional<QString> begin(const Setup& setup, const QString& listed);
    // One AUTHENTICATE parameter from the server.
    void onAuthenticate(const QString& piece);
    // A key the exchange waits for (with deriveApart); then keyDerived.
    std::optional<KeyDerivation> takeDerivation() { return std::exchange(m_derivation, std::nullopt); }
    void keyDerived(const QByteArray& key);

    enum class Result { Going, Success, Failed };
    // 900-908; Failed leaves the reason in failure().
    Result onNumeric(int code, const IrcMessage& m);
    QString failure() const { return m_failure; }
    QString mechanism() const { return m_mechanism; }

    QList<OutLine> take() { return std::exchange(m_out, {}); }

private:
    void keepOffered(const QString& list); // "PLAIN,EXTERNAL"
    void next();
    void send(const QByteArray& payload);
    void fail(const QString& why);

    Setup m_setup;
    State m_state = State::Idle;
    QStringList m_left; // still to try, in order of preference
    QString m_mechanism;
    std::unique_ptr<SaslMechanism> m_current;
    QByteArray m_in; // base64 pieces of the server's payload so far
    QList<OutLine> m_out;
    QString m_failure;
    std::optional<KeyDerivation> m_derivation;
};

} // namespace irc
