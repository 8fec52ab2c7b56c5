// The exported C interface. Every export catches everything: no exception may
// cross into a caller that is not C++.

#include "pellum.h"

#include "ReplyText.h"
#include "ZevaExchange.h"
#include "ZevaRequest.h"

#include <string>

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kRejected = -1;
constexpr int32_t kNoEtag = -2;
constexpr int32_t kNoScriptCode = -3;
constexpr int32_t kNoPropertyName = -4;
constexpr int32_t kNoScript = -5;

bool isEmpty(const char* text) { return !text || !*text; }

// POSIX sockets need no start-up; kept as a step so the order of the checks
// stays visible: arguments, socket layer, exchange.
bool startSocketLayer() { return true; }

// Runs the exchange and fills the caller's buffer only once the whole reply
// is ready, so a failure inside leaves the buffer untouched.
template <typename Build>
int32_t exchange(const char* host, char* reply, Build build) {
    if (!reply || !startSocketLayer())
        return kRejected;
    try {
        zeva::ReplyText text;
        zeva::ZevaExchange::run(host, build(), text);
        text.copyTo(reply);
        return kOk;
    } catch (...) {
        return kRejected;
    }
}

} // namespace

extern "C" {

int32_t pellum_Send(const char* host, const char* request, char* reply) {
    if (isEmpty(request))
        return kRejected;
    return exchange(host, reply, [request] { return std::string(request); });
}

int32_t pellum_Send_NoInit(const char* host, const char* request, char* reply) {
    return pellum_Send(host, request, reply);
}

int32_t pellum_GetList(const char* host, char* reply) {
    return exchange(host, reply, [] { return zeva::ZevaRequest::list(); });
}

int32_t pellum_GetRep(const char* host, const char* etag, const char* scriptCode, const char* propertyName,
                      char* reply) {
    if (isEmpty(etag))
        return kNoEtag;
    if (isEmpty(scriptCode))
        return kNoScriptCode;
    if (isEmpty(propertyName))
        return kNoPropertyName;
    return exchange(host, reply, [=] { return zeva::ZevaRequest::property(etag, scriptCode, propertyName); });
}

int32_t pellum_LoadScript(const char* host, const char* etag, const char* script, char* reply) {
    if (isEmpty(etag))
        return kNoEtag;
    if (isEmpty(script))
        return kNoScript;
    return exchange(host, reply, [=] { return zeva::ZevaRequest::load(etag, script); });
}

int32_t pellum_EndScript(const char* host, const char* etag, char* reply) {
    if (isEmpty(etag))
        return kNoEtag;
    return exchange(host, reply, [=] { return zeva::ZevaRequest::exit(etag); });
}

int32_t pellum_Init(void) { return startSocketLayer() ? kOk : kRejected; }

int32_t pellum_CheckVAziv(void) {
    try {
        return zeva::ZevaExchange::vazivAlive() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int32_t pellum_Version(void) { return 101; }

} // extern "C"
