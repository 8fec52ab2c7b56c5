#pragma once
// The request texts the library builds itself. The last header line carries
// no CR LF of its own: the exchange appends CR LF CR LF to every request.

#include <string>

namespace zeva {

class ZevaRequest {
public:
    static std::string list();
    static std::string property(const char* etag, const char* scriptCode, const char* propertyName);
    static std::string load(const char* etag, const char* script);
    static std::string exit(const char* etag);
};

} // namespace zeva
