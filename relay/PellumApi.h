#pragma once
// The two exports of libpellum.so the relay calls, behind an interface so
// that tests can run the relay against a fake library.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace relay {

class PellumApi {
public:
    virtual ~PellumApi() = default;

    // pellum_GetList(host, reply) and pellum_Send(host, request, reply): the
    // library's result, or nothing when the export cannot be reached; then
    // *failure holds the message for the user. Texts are NUL-terminated bytes
    // in the locale's character set; reply has room for 64000 bytes.
    virtual std::optional<qint32> GetList(const char* host, char* reply, QString* failure) = 0;
    virtual std::optional<qint32> Send(const char* host, const char* request, char* reply, QString* failure) = 0;
};

} // namespace relay
