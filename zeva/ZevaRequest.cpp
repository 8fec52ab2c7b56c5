/*
 * Builds ZEVA request texts: a method and version line, then one "Name: value" header per
 * argument, joined by CR LF, with no closing CR LF of their own. The arguments must not be null;
 * the exported wrappers reject null and empty ones first.
 */
#include "ZevaRequest.h"

namespace zeva {

std::string ZevaRequest::list() { return "LIST ZEVA/1.2"; }

std::string ZevaRequest::property(const char* etag, const char* scriptCode, const char* propertyName) {
    // Example: property("E","S","P") gives PROPERTY ZEVA/1.1, TargetETag: E, TargetScript: S and
    // PropertyName: P, joined by CR LF.
    std::string r = "PROPERTY ZEVA/1.1\r\nTargetETag: ";
    r += etag;
    r += "\r\nTargetScript: ";
    r += scriptCode;
    r += "\r\nPropertyName: ";
    r += propertyName;
    return r;
}

std::string ZevaRequest::load(const char* etag, const char* script) {
    std::string r = "LOAD ZEVA/1.3\r\nTargetETag: ";
    r += etag;
    r += "\r\nScript: ";
    r += script;
    return r;
}

std::string ZevaRequest::exit(const char* etag) {
    std::string r = "EXIT ZEVA/1.3\r\nTargetETag: ";
    r += etag;
    return r;
}

} // namespace zeva
