/*
 * Builds the text of one POST request for the library to send. Each field goes through
 * FlattenPayload and is joined with fixed header names and CR LF. BuildPostRequest picks the KTW2
 * or KTW form by protocol number.
 */
#include "PostRequest.h"

#include "Constants.h"

namespace relay {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

} // namespace

QString FlattenPayload(const QString& payload) {
    // Most texts hold no line break: share them instead of copying.
    if (!payload.contains(u'\r') && !payload.contains(u'\n'))
        return payload;
    // Iterating by non-const reference detaches this copy, so the caller's string is never
    // changed; "a\r\nb" becomes "a  b", two blanks, with its length kept.
    QString flat = payload;
    for (QChar& c : flat) {
        if (c == u'\r' || c == u'\n')
            c = u' ';
    }
    return flat;
}

QString BuildKtwRequest(const QString& etag, const QString& scriptCode, const QString& payload) {
    return QStringLiteral("POST ZEVA/1.1") + kCrLf + QStringLiteral("TargetETag: ") + FlattenPayload(etag) + kCrLf +
           QStringLiteral("TargetScript: ") + FlattenPayload(scriptCode) + kCrLf + QStringLiteral("Message: KTW:") +
           FlattenPayload(payload) + kCrLf + kCrLf + kCrLf;
}

QString BuildKtw2Request(const QString& etag, const QString& scriptCode, const QString& payload) {
    return QStringLiteral("POST ZEVA/1.3") + kCrLf + QStringLiteral("TargetETag: ") + FlattenPayload(etag) + kCrLf +
           QStringLiteral("TargetScript: ") + FlattenPayload(scriptCode) + kCrLf + QStringLiteral("Protocol: KTW/2.0") +
           kCrLf + QStringLiteral("Message: KTW2:") + FlattenPayload(payload) + kCrLf + kCrLf + kCrLf;
}

QString BuildPostRequest(qint16 protocol, const QString& etag, const QString& scriptCode, const QString& payload) {
    // Only tolvane::kKtw2Protocol selects the KTW2 form; 0, 1 or any other value falls to KTW.
    return protocol == tolvane::kKtw2Protocol ? BuildKtw2Request(etag, scriptCode, payload)
                                              : BuildKtwRequest(etag, scriptCode, payload);
}

} // namespace relay
