#pragma once
// SASL SCRAM-SHA-256 and SCRAM-SHA-512 (RFC 5802, RFC 7677): the password
// never crosses the wire, and the server proves it knows it too. Hashing,
// HMAC and PBKDF2 are Qt's.

#include "SaslClient.h"

#include <QCryptographicHash>

namespace irc {

class ScramMechanism : public SaslMechanism {
public:
    // nonce: the client's random part (printable, no comma).
    ScramMechanism(QCryptographicHash::Algorithm hash, const QString& user, const QString& password,
                   const QByteArray& nonce);

    std::optional<QByteArray> respond(const QByteArray& challenge) override;
    bool complete() const override { return m_step == Step::Verified; }
    QString failure() const override { return m_failure; }
    std::optional<KeyDerivation> takeDerivation() override { return std::exchange(m_job, std::nullopt); }
    std::optional<QByteArray> derived(const QByteArray& salted) override;

    // true: the server's first message yields a key derivation to run apart
    // (takeDerivation, then derived) instead of deriving inside respond().
    void setDeriveApart(bool on) { m_deriveApart = on; }

    // The iteration counts taken from a server: fewer weakens the stored
    // secret; 600,000 takes 1.4 s (SHA-256) to 2.2 s (SHA-512) on a small
    // machine, which is why the derivation runs apart from the event loop.
    static constexpr int MinIterations = 4096;
    static constexpr int MaxIterations = 600000;

private:
    enum class Step { First, Final, Deriving, Verify, Verified, Failed };
    std::optional<QByteArray> fail(const QString& why);
    QByteArray hmac(const QByteArray& key, const QByteArray& message) const;

    QCryptographicHash::Algorithm m_hash;
    QByteArray m_user;
    QByteArray m_password;
    QByteArray m_nonce;
    QByteArray m_clientFirstBare;
    QByteArray m_serverSignature;
    QByteArray m_withoutProof; // the client's final message without the proof
    QByteArray m_authMessage;
    std::optional<KeyDerivation> m_job;
    bool m_deriveApart = false;
    Step m_step = Step::First;
    QString m_failure;
};

} // namespace irc
