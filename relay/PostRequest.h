#pragma once
// The POST requests that carry one payload line to one script. The library
// adds its own CR LF CR LF when it sends them.

#include <QString>
#include <QtGlobal>

namespace relay {

// The payload with every CR and every LF replaced by a blank: a line break
// would end the "Message: " header early and let event text add headers of
// its own.
QString FlattenPayload(const QString& payload);

// "POST ZEVA/1.1" / "TargetETag: " etag / "TargetScript: " script /
// "Message: KTW:" payload, each line ending in CR LF, the last in three.
// The etag, the script code and the payload are flattened alike, so no field
// can add a header line (the LIST reply's fields are flattened already when
// they are parsed; this holds for any caller).
QString BuildKtwRequest(const QString& etag, const QString& scriptCode, const QString& payload);

// "POST ZEVA/1.3" / "TargetETag: " etag / "TargetScript: " script /
// "Protocol: KTW/2.0" / "Message: KTW2:" payload, likewise.
QString BuildKtw2Request(const QString& etag, const QString& scriptCode, const QString& payload);

// The KTW2 form for protocol 2, the KTW form for any other value.
QString BuildPostRequest(qint16 protocol, const QString& etag, const QString& scriptCode, const QString& payload);

} // namespace relay
