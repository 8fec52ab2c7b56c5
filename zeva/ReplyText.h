#pragma once
// The reply of one exchange as it is gathered from the socket.

#include <cstddef>
#include <string>

namespace zeva {

class ReplyText {
public:
    // Most the caller's buffer ever receives: this many bytes plus the NUL.
    static constexpr std::size_t kMaxBytes = 63999;

    // Appends one received chunk. The reply is a NUL-terminated text, so a
    // chunk with a NUL byte contributes only the bytes before it; bytes past
    // kMaxBytes are dropped (the exchange still reads on to the server's close).
    void appendChunk(const char* data, std::size_t size);

    // Replaces the gathered text (for the error texts).
    void replace(const std::string& text);

    const std::string& text() const { return m_text; }

    // Copies the text and its NUL into a caller's buffer of at least
    // kMaxBytes + 1 bytes.
    void copyTo(char* buffer) const;

private:
    std::string m_text;
};

} // namespace zeva
