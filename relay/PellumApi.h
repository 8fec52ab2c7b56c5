#pragma once
// The two exports of libpellum.so the relay calls, behind an interface so
// that tests can run the relay against a fake library.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace relay {

// Bytes of the reply buffer handed to each library call.
inline constexpr int kReplyBufferSize = 64000;

class PellumApi {
public:
    virtual ~PellumApi() = default;

    // pellum_GetList(host, reply) and pellum_Send(host, request, reply): the
    // library's result, or nothing when the export cannot be reached; then
    // *failure holds the message for the user. Texts are NUL-terminated bytes
    // in the locale's character set; reply has room for kReplyBufferSize
    // bytes.
    virtual std::optional<qint32> GetList(const char* host, char* reply, QString* failure) = 0;
    virtual std::optional<qint32> Send(const char* host, const char* request, char* reply, QString* failure) = 0;

    // Binds pellum_Send now, on the calling thread: false, with the message
    // for the user in *failure, when the export cannot be reached. Once it
    // has answered true, Send may be called from one other thread (the
    // relay's worker) while GetList and bindSend go on being called from
    // this one; Send then never fails to reach the export.
    virtual bool bindSend(QString* failure) = 0;
    // Binds pellum_GetList now, on the calling thread, likewise: once it has
    // answered true, GetList may be called from another thread (the LIST
    // request's own) while bindSend goes on being called from this one.
    virtual bool bindList(QString* failure) {
        (void)failure;
        return true;
    }
};

} // namespace relay
