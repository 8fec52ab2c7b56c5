/*
 * Runs the client side of a SCRAM login as a small state machine driven by respond(). The first
 * call sends the user name and client nonce. The second parses the server's nonce, salt and
 * iteration count, derives the salted key and builds the proof. The third compares the server's
 * signature. Key derivation either runs inside respond() or is handed out as a KeyDerivation job;
 * the caller then takes it with takeDerivation(), runs it and passes the salted key to derived()
 * before the server's next message. Every error sets the step to Failed, records a reason and
 * returns no answer.
 */
#include "ScramMechanism.h"

#include <QHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>

namespace irc {
namespace {

// "n,,": no channel binding, no authorization identity.
const QByteArray Gs2Header = "n,,";

// The user name as SCRAM writes it: '=' and ',' escaped.
QByteArray saslName(const QString& user) {
    // '=' is escaped before ',' so the '=' that "=2C" brings in is not escaped a second time; for
    // example "a,b=c" becomes "a=2Cb=3Dc".
    QByteArray out = user.toUtf8();
    out.replace('=', "=3D");
    out.replace(',', "=2C");
    return out;
}

// "a=x,b=y" -> the value of each one-letter attribute.
QHash<char, QByteArray> attributes(const QByteArray& message) {
    QHash<char, QByteArray> out;
    // Splitting on every comma means a value cannot hold a comma; base64 and the printable nonce
    // never do.
    for (const QByteArray& part : message.split(',')) {
        if (part.size() < 2 || part.at(1) != '=')
            continue;
        // Only parts shaped "x=..." count. For a letter given twice the first value is kept, so
        // "r=abc,s=xyz,r=zz" yields r "abc" and s "xyz".
        if (!out.contains(part.at(0)))
            out.insert(part.at(0), part.mid(2));
    }
    return out;
}

} // namespace

ScramMechanism::ScramMechanism(QCryptographicHash::Algorithm hash, const QString& user, const QString& password,
                               const QByteArray& nonce)
    : m_hash(hash), m_user(saslName(user)), m_password(password.toUtf8()), m_nonce(nonce) {}

// Once the step is Failed, any later respond() falls through to the last error and returns
// nothing.
std::optional<QByteArray> ScramMechanism::fail(const QString& why) {
    m_step = Step::Failed;
    m_failure = why;
    return std::nullopt;
}

QByteArray KeyDerivation::run() const {
    // The derived key is as long as one hash output, for example 32 bytes for SHA-256, which is
    // what the HMAC steps in derived() expect.
    return QPasswordDigestor::deriveKeyPbkdf2(hash, password, salt, iterations, QCryptographicHash::hashLength(hash));
}

// Valid only right after respond() has moved the step to Deriving, whether the key was derived
// inline or by the caller from the job taken with takeDerivation().
std::optional<QByteArray> ScramMechanism::derived(const QByteArray& salted) {
    if (m_step != Step::Deriving)
        return fail(QStringLiteral("a SCRAM key came when none was wanted"));
    // The proof is ClientKey XOR HMAC(StoredKey, AuthMessage). Both come from the same hash, so
    // they are the same length and the byte-wise XOR below lines up index by index.
    const QByteArray clientKey = hmac(salted, "Client Key");
    const QByteArray storedKey = QCryptographicHash::hash(clientKey, m_hash);
    QByteArray proof = hmac(storedKey, m_authMessage);
    for (qsizetype i = 0; i < proof.size(); ++i)
        proof[i] = char(proof[i] ^ clientKey[i]);
    // The expected server signature is computed here from the same salted key, so the Verify step
    // only has to compare bytes.
    m_serverSignature = hmac(hmac(salted, "Server Key"), m_authMessage);
    m_step = Step::Verify;
    // The final message is m_withoutProof with the base64 proof appended; m_authMessage already
    // covers the part before ",p=".
    return m_withoutProof + ",p=" + proof.toBase64();
}

QByteArray ScramMechanism::hmac(const QByteArray& key, const QByteArray& message) const {
    return QMessageAuthenticationCode::hash(message, key, m_hash);
}

std::optional<QByteArray> ScramMechanism::respond(const QByteArray& challenge) {
    switch (m_step) {
    case Step::First:
        // Kept without the GS2 header because the auth message starts with the bare form.
        m_clientFirstBare = "n=" + m_user + ",r=" + m_nonce;
        m_step = Step::Final;
        return Gs2Header + m_clientFirstBare;
    case Step::Final: {
        const QHash<char, QByteArray> a = attributes(challenge);
        if (a.contains('e'))
            return fail(QStringLiteral("the server refused: %1").arg(QString::fromUtf8(a.value('e')).left(100)));
        if (a.contains('m'))
            return fail(QStringLiteral("the server wants a SCRAM extension this client does not know"));
        const QByteArray nonce = a.value('r');
        const QByteArray salt = QByteArray::fromBase64(a.value('s'));
        bool ok = false;
        // A missing 'i' gives an empty value, so toInt fails and ok stays false, which the check
        // below rejects.
        const int iterations = a.value('i').toInt(&ok);
        // The server's nonce must extend ours, or this is not our exchange.
        if (!nonce.startsWith(m_nonce) || nonce.size() == m_nonce.size() || salt.isEmpty() || !ok)
            return fail(QStringLiteral("the server's SCRAM message is malformed"));
        if (iterations < MinIterations || iterations > MaxIterations)
            return fail(QStringLiteral("the server asks for %1 SCRAM iterations (%2 to %3 are taken)")
                            .arg(iterations)
                            .arg(MinIterations)
                            .arg(MaxIterations));
        // The channel-binding attribute is the base64 of the GS2 header, so "n,," is sent as
        // "c=biws".
        m_withoutProof = "c=" + Gs2Header.toBase64() + ",r=" + nonce;
        // The server's first message goes into the auth message exactly as received, not rebuilt
        // from the parsed attributes.
        m_authMessage = m_clientFirstBare + ',' + challenge + ',' + m_withoutProof;
        KeyDerivation job{m_hash, m_password, salt, iterations};
        m_step = Step::Deriving;
        // When deriving inline, the key is computed here and the full final message is returned
        // from this same call.
        if (!m_deriveApart)
            return derived(job.run());
        m_job = std::move(job);
        return QByteArray(); // nothing yet: the answer waits for the key
    }
    // A server message while the key is still being derived means the server did not wait for our
    // proof.
    case Step::Deriving: return fail(QStringLiteral("the server went on before the SCRAM answer was sent"));
    case Step::Verify: {
        const QHash<char, QByteArray> a = attributes(challenge);
        if (a.contains('e'))
            return fail(QStringLiteral("the server refused: %1").arg(QString::fromUtf8(a.value('e')).left(100)));
        // A server that cannot sign with our password does not hold it.
        if (QByteArray::fromBase64(a.value('v')) != m_serverSignature || m_serverSignature.isEmpty())
            return fail(QStringLiteral("the server's SCRAM signature is wrong"));
        // An empty answer tells the caller nothing more is sent from this side; complete() now
        // reports true.
        m_step = Step::Verified;
        return QByteArray(); // "+": done on our side
    }
    case Step::Verified:
    case Step::Failed: break;
    }
    // Reached from Verified and Failed alike, so any message after the exchange has ended fails
    // it.
    return fail(QStringLiteral("the server went on after the SCRAM exchange"));
}

} // namespace irc
