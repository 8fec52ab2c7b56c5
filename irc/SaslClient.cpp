#include "SaslClient.h"

#include "Numerics.h"
#include "ScramMechanism.h"

#include <QRandomGenerator>

namespace irc {
namespace {

constexpr qsizetype PieceBytes = 400;    // AUTHENTICATE pieces, both ways
constexpr qsizetype MaxChallenge = 8192; // a server's payload, base64

class Plain : public SaslMechanism {
public:
    Plain(const QString& user, const QString& password) : m_user(user.toUtf8()), m_password(password.toUtf8()) {}
    std::optional<QByteArray> respond(const QByteArray&) override { return m_user + '\0' + m_user + '\0' + m_password; }

private:
    QByteArray m_user, m_password;
};

// The certificate speaks for us: an empty answer.
class External : public SaslMechanism {
public:
    std::optional<QByteArray> respond(const QByteArray&) override { return QByteArray(); }
};

bool usesPassword(const QString& mechanism) {
    const SaslMechanismInfo* m = saslMechanism(mechanism);
    return !m || m->password;
}

// 18 random bytes from the system's source, as base64: no comma in it.
QByteArray freshNonce() {
    quint32 words[5];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), 18).toBase64();
}

} // namespace

void SaslClient::reset() {
    m_state = State::Idle;
    m_left.clear();
    m_mechanism.clear();
    m_current.reset();
    m_in.clear();
    m_out.clear();
    m_failure.clear();
    m_derivation.reset();
}

std::optional<QString> SaslClient::begin(const Setup& setup, const QString& listed) {
    m_setup = setup;
    m_left.clear();
    m_failure.clear();
    if (!setup.mechanism.isEmpty()) {
        // The user's choice, and nothing else: trying others costs failed
        // attempts that some services count against the account.
        m_left << setup.mechanism;
    } else {
        for (const SaslMechanismInfo& m : SaslMechanismTable) {
            const bool credentials = m.password ? !setup.user.isEmpty() : setup.certificate;
            if (credentials && (m.unlisted || !listed.isEmpty()))
                m_left << QLatin1String(m.name);
        }
    }
    // With 302 the server lists what it takes: sasl=PLAIN,EXTERNAL.
    if (!listed.isEmpty())
        keepOffered(listed);
    // One password mechanism per connection: after a server refused the
    // password, another mechanism would only send it again (with PLAIN in
    // plain text) to the server that just refused it.
    bool withPassword = false;
    m_left.removeIf([&](const QString& mech) {
        if (!usesPassword(mech))
            return false;
        return std::exchange(withPassword, true);
    });
    if (m_left.isEmpty()) {
        m_state = State::Failed;
        m_failure = setup.mechanism.isEmpty()
                        ? QStringLiteral("the server offers none of our SASL mechanisms (%1)").arg(listed)
                        : QStringLiteral("the server does not offer %1 (it offers %2)").arg(setup.mechanism, listed);
        return m_failure;
    }
    m_state = State::Going;
    next();
    return std::nullopt;
}

void SaslClient::keepOffered(const QString& list) {
    const QStringList offered = list.toUpper().split(QLatin1Char(','), Qt::SkipEmptyParts);
    m_left.removeIf([&](const QString& mech) { return !offered.contains(mech); });
}

void SaslClient::next() {
    m_mechanism = m_left.takeFirst();
    m_in.clear();
    if (m_mechanism == QLatin1String("EXTERNAL")) {
        m_current = std::make_unique<External>();
    } else if (m_mechanism.startsWith(QLatin1String("SCRAM-"))) {
        const auto hash =
            m_mechanism == QLatin1String("SCRAM-SHA-512") ? QCryptographicHash::Sha512 : QCryptographicHash::Sha256;
        const QByteArray nonce = m_setup.nonce ? m_setup.nonce() : freshNonce();
        auto scram = std::make_unique<ScramMechanism>(hash, m_setup.user, m_setup.password, nonce);
        scram->setDeriveApart(m_setup.deriveApart);
        m_current = std::move(scram);
    } else {
        m_current = std::make_unique<Plain>(m_setup.user, m_setup.password);
    }
    m_out << OutLine{QStringLiteral("AUTHENTICATE"), {m_mechanism}, std::nullopt};
}

void SaslClient::abandon(const QString& why) {
    if (m_state != State::Going)
        return;
    m_state = State::Failed;
    m_failure = why;
    m_current.reset();
    m_derivation.reset();
}

void SaslClient::onAuthenticate(const QString& piece) {
    if (!active() || !m_current)
        return;
    // The server's payload comes in pieces of 400; a shorter one (or "+")
    // ends it.
    if (piece != QLatin1String("+"))
        m_in += piece.toLatin1();
    if (m_in.size() > MaxChallenge) {
        fail(QStringLiteral("the server's SASL message is too long"));
        return;
    }
    if (piece.size() == PieceBytes)
        return;
    const QByteArray challenge = QByteArray::fromBase64(m_in);
    m_in.clear();
    const std::optional<QByteArray> answer = m_current->respond(challenge);
    if (!answer) {
        fail(m_current->failure());
        return;
    }
    if ((m_derivation = m_current->takeDerivation()))
        return;
    send(*answer);
}

void SaslClient::keyDerived(const QByteArray& key) {
    if (!active() || !m_current)
        return;
    const std::optional<QByteArray> answer = m_current->derived(key);
    if (!answer) {
        fail(m_current->failure());
        return;
    }
    send(*answer);
}

void SaslClient::send(const QByteArray& payload) {
    const QByteArray b64 = payload.toBase64();
    // In pieces of 400; an empty payload, or a last piece of exactly 400, is followed by "+".
    for (qsizetype i = 0; i < b64.size(); i += PieceBytes)
        m_out << OutLine{QStringLiteral("AUTHENTICATE"), {QString::fromLatin1(b64.mid(i, PieceBytes))}, std::nullopt};
    if (b64.size() % PieceBytes == 0)
        m_out << OutLine{QStringLiteral("AUTHENTICATE"), {QStringLiteral("+")}, std::nullopt};
}

void SaslClient::fail(const QString& why) {
    // "*" aborts the exchange on the server's side.
    m_out << OutLine{QStringLiteral("AUTHENTICATE"), {QStringLiteral("*")}, std::nullopt};
    m_failure = why;
    m_state = State::Failed;
    m_current.reset();
}

SaslClient::Result SaslClient::onNumeric(int code, const IrcMessage& m) {
    if (!active())
        return Result::Going;
    switch (code) {
    case num::RPL_SASLSUCCESS:
    case num::RPL_SASLALREADY:
        if (m_current && !m_current->complete()) {
            fail(QStringLiteral("the server did not prove it knows the password"));
            return Result::Failed;
        }
        m_state = State::Succeeded;
        m_current.reset();
        return Result::Success;
    case num::RPL_SASLMECHS: // the mechanisms the server takes: try the next we have among them
        if (!m_setup.mechanism.isEmpty() && !m.param(1).toUpper().split(QLatin1Char(',')).contains(m_setup.mechanism)) {
            m_state = State::Failed;
            m_failure =
                QStringLiteral("the server does not offer %1 (it offers %2)").arg(m_setup.mechanism, m.param(1));
            return Result::Failed;
        }
        keepOffered(m.param(1));
        return Result::Going;
    case num::ERR_SASLFAIL:
    case num::ERR_SASLTOOLONG:
    case num::ERR_SASLABORTED:
    case num::ERR_NICKLOCKED:
        if (!m_left.isEmpty() && code == num::ERR_SASLFAIL && !usesPassword(m_mechanism)) {
            next();
            return Result::Going;
        }
        m_state = State::Failed;
        m_failure = QStringLiteral("%1 %2").arg(code).arg(m.last());
        return Result::Failed;
    default: return Result::Going;
    }
}

} // namespace irc
