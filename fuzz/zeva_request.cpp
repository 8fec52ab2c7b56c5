// One ZEVA request as a client sends it, through the server's side of the
// wire: gathered in chunks as they arrive, its kind and header values read,
// and requests the library builds from those values read back the same.

#include "FuzzSupport.h"

#include "ZevaRequest.h"
#include "ZevaServing.h"

#include <string>
#include <vector>

using namespace zevaserve;

namespace {

std::string shown(const std::string& s) {
    return fuzz::visible(QString::fromLatin1(s.data(), qsizetype(s.size()))).toStdString();
}
QString q(const std::string& s) { return QString::fromStdString(shown(s)); }

bool hasBlankLine(const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }

// A value read back from a request built by the library: the header line's
// value as given, up to the first NUL (the builders take C strings).
void roundTrip(const std::string& request, const char* name, const std::string& given) {
    const std::string value = given.substr(0, given.find('\0'));
    if (value.find("\r\n") != std::string::npos || value.empty())
        return;
    bool found = false;
    const std::string back = headerValue(request + "\r\n\r\n", name, &found);
    FUZZ_CHECK(found, q(request));
    FUZZ_CHECK(back == value, q(back) + QStringLiteral(" != ") + q(value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The request gathered in chunks whose sizes come from the bytes
    // themselves, under a cap that cuts some inputs short.
    const std::size_t cap = size > 8 ? size - size / 8 : size + 1;
    RequestGatherer gather(cap);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t chunk = 1 + std::size_t(data[at]) % 23;
        const std::size_t n = std::min(chunk, size - at);
        gather.append(input.data() + at, n);
        at += n;
        const std::string& text = gather.text();
        FUZZ_CHECK(text.size() <= cap, q(text));
        FUZZ_CHECK(text == input.substr(0, text.size()), q(text));
        FUZZ_CHECK(gather.full() == (text.size() >= cap), q(text));
        // -1 before the empty line, 0 when the text ends in it, else the quiet wait.
        const int wait = gather.quietWaitMs();
        if (!hasBlankLine(text))
            FUZZ_CHECK(wait == -1, q(text));
        else if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0)
            FUZZ_CHECK(wait == 0, q(text));
        else
            FUZZ_CHECK(wait == RequestGatherer::kQuietMs, q(text));
    }
    const std::string& request = gather.text();

    const std::string kind = requestKind(request);
    FUZZ_CHECK(request.compare(0, kind.size(), kind) == 0, q(kind));
    FUZZ_CHECK(kind.find_first_of(" \r\n") == std::string::npos, q(kind));

    std::vector<std::string> values;
    for (const char* name : {"TargetETag", "TargetScript", "Script", "PropertyName", "Content-Length", ""}) {
        bool found = true;
        const std::string value = headerValue(request, name, &found);
        FUZZ_CHECK(found || value.empty(), q(value));
        FUZZ_CHECK(value.find("\r\n") == std::string::npos, q(value));
        FUZZ_CHECK(request.find(value) != std::string::npos, q(value));
        values.push_back(value);
    }

    // What a server read, built into requests again by the library.
    const std::string& etag = values[0];
    const std::string& script = values[1].empty() ? values[2] : values[1];
    const std::string& property = values[3];
    const std::string load = zeva::ZevaRequest::load(etag.c_str(), script.c_str());
    FUZZ_CHECK(requestKind(load) == "LOAD", q(load));
    roundTrip(load, "TargetETag", etag);
    if (etag.find("\r\n") == std::string::npos)
        roundTrip(load, "Script", script);
    const std::string prop = zeva::ZevaRequest::property(etag.c_str(), script.c_str(), property.c_str());
    FUZZ_CHECK(requestKind(prop) == "PROPERTY", q(prop));
    roundTrip(prop, "TargetETag", etag);
    const std::string exit = zeva::ZevaRequest::exit(etag.c_str());
    FUZZ_CHECK(requestKind(exit) == "EXIT", q(exit));
    FUZZ_CHECK(!hasBlankLine(zeva::ZevaRequest::list()), QString());

    // The LIST answer for the values as scripts: one ETag line each, then
    // the close; nothing listed is the 404.
    std::vector<std::string> scripts;
    for (const std::string& v : values)
        if (!v.empty())
            scripts.push_back(v + "," + kind);
    const std::string reply = listReply(scripts);
    if (scripts.empty()) {
        FUZZ_CHECK(reply == "404 Not Found\r\n", q(reply));
    } else {
        FUZZ_CHECK(reply.size() >= 19 && reply.compare(reply.size() - 19, 19, "Connection: close\r\n") == 0, q(reply));
        FUZZ_CHECK(reply.compare(0, 6, "ETag: ") == 0, q(reply));
    }
    return 0;
}
