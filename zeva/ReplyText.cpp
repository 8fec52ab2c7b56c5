/*
 * Gathers a reply of at most kMaxBytes bytes, cut at the first NUL in any chunk, and copies it out
 * NUL-terminated.
 */
#include "ReplyText.h"

#include <cstring>

namespace zeva {

void ReplyText::appendChunk(const char* data, std::size_t size) {
    if (const void* nul = std::memchr(data, '\0', size))
        size = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
    // This cannot underflow because appendChunk and replace both keep m_text at or below
    // kMaxBytes, so room is 0 once full.
    const std::size_t room = kMaxBytes - m_text.size();
    m_text.append(data, size < room ? size : room);
}

void ReplyText::replace(const std::string& text) {
    m_text.assign(text, 0, text.size() < kMaxBytes ? text.size() : kMaxBytes);
}

void ReplyText::copyTo(char* buffer) const {
    std::memcpy(buffer, m_text.data(), m_text.size());
    buffer[m_text.size()] = '\0';
}

} // namespace zeva
