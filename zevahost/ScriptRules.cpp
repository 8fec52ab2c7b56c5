/*
 * Implements the plain script rules: the name and code tests, a terminal-safe copy of output
 * lines, reading the "#!" line and the declared code from a script's first bytes, restart timing
 * and the bounded input queue. The name and code tests share one word test. visibleText walks a
 * line sequence by sequence, using utf8Length to tell valid multi-byte UTF-8 from stray bytes.
 * RestartPolicy keeps a window of recent start times that both exited() and nextStart() read, so
 * started() must be called at every start. LineQueue keeps a running byte total and an offset into
 * its front line, which push, consumed and dropPartial keep in step.
 */
#include "ScriptRules.h"

#include <algorithm>

namespace zevahost {

namespace {

bool isWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Shared by names and codes: an empty text and a 65-character text both fail.
bool isWord(std::string_view s) {
    if (s.empty() || s.size() > 64)
        return false;
    for (char c : s)
        if (!isWordChar(c))
            return false;
    return true;
}

} // namespace

namespace {

// The length of the valid UTF-8 sequence at the start of s (1 to 4), or 0.
std::size_t utf8Length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    unsigned lowest = 0;
    // Lead bytes C2 to DF start two-byte forms (C0 and C1 could only start overlong ones), E0 to
    // EF three-byte forms and F0 to F4 four-byte forms; 80 to BF and F5 to FF never start one.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    // 0x7F >> n keeps the payload bits of the lead byte. For E2 82 AC: 0xE2 & 0x0F = 2, then (2 <<
    // 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, which is at least 0x800, so the length is
    // 3.
    unsigned code = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (b(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (code < lowest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return n;
}

// Only the low byte of value is written, as two lowercase digits: 0x1B with "\\x" gives "\x1b".
void appendHex(std::string& out, const char* prefix, unsigned value) {
    static const char kDigits[] = "0123456789abcdef";
    out += prefix;
    out += kDigits[(value >> 4) & 0xF];
    out += kDigits[value & 0xF];
}

} // namespace

std::string visibleText(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                appendHex(out, "\\x", c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // substr(i) lets utf8Length see only the bytes that are left, so a sequence cut off at the
        // end of the line is treated as invalid and its lead byte is escaped.
        const std::size_t n = utf8Length(line.substr(i));
        if (n == 0) {
            appendHex(out, "\\x", c);
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(line[i + 1]) < 0xA0) {
            appendHex(out, "\\u00", static_cast<unsigned char>(line[i + 1]));
            i += 2;
        } else {
            out.append(line.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool isScriptName(std::string_view name) { return isWord(name) && name.front() != '.' && name.back() != '~'; }

bool isScriptCode(std::string_view code) { return isWord(code); }

std::string declaredCode(std::string_view head, const std::string& name) {
    // Only the first kCodeHeadBytes count, even when a longer head is passed.
    head = head.substr(0, kCodeHeadBytes);
    const std::size_t tag = head.find(kCodeTag);
    if (tag == std::string_view::npos)
        return name;
    std::string_view rest = head.substr(tag + std::string_view(kCodeTag).size());
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    const std::size_t first = rest.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return name;
    // Trims both ends: "zeva-script-code:  pump-1 \r\n" gives "pump-1". A value that fails
    // isScriptCode falls back to name.
    rest = rest.substr(first, rest.find_last_not_of(" \t") - first + 1);
    return isScriptCode(rest) ? std::string(rest) : name;
}

std::string interpreterOf(std::string_view head) {
    // Only "#!" at the very first byte counts. The word ends at a blank or CR, so "#!/bin/sh\r\n"
    // gives "/bin/sh".
    if (head.substr(0, 2) != "#!")
        return {};
    std::string_view line = head.substr(2);
    line = line.substr(0, line.find('\n'));
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    line = line.substr(first);
    return std::string(line.substr(0, line.find_first_of(" \t\r")));
}

std::string envProgramOf(std::string_view head) {
    const std::string interpreter = interpreterOf(head);
    // Accepts a bare "env" as well as any path that ends in "/env".
    if (interpreter != "env" && (interpreter.size() < 4 || interpreter.compare(interpreter.size() - 4, 4, "/env") != 0))
        return {};
    std::string_view rest = head.substr(head.find(interpreter) + interpreter.size());
    rest = rest.substr(0, rest.find('\n'));
    const std::size_t first = rest.find_first_not_of(" \t\r");
    // A leading '-' is an option such as -S, so no program is named.
    if (first == std::string_view::npos || rest[first] == '-')
        return {};
    rest = rest.substr(first);
    return std::string(rest.substr(0, rest.find_first_of(" \t\r")));
}

bool RestartPolicy::exited(Clock::time_point at) {
    // A run counts as quick when the exit comes less than kQuickRun after the latest start.
    const bool quick = !m_starts.empty() && at - m_starts.back() < kQuickRun;
    // Any slower exit resets the streak. With kQuickExitsToFail at 4, the fourth quick exit in a
    // row returns true.
    m_quickExits = quick ? m_quickExits + 1 : 0;
    return m_quickExits >= kQuickExitsToFail;
}

void RestartPolicy::started(Clock::time_point at) {
    m_starts.push_back(at);
    // Keeps only the latest kStartsPerMinute starts, so front() is the oldest of the last four.
    while (m_starts.size() > static_cast<std::size_t>(kStartsPerMinute))
        m_starts.pop_front();
}

Clock::time_point RestartPolicy::nextStart(Clock::time_point at) {
    const bool steady = !m_starts.empty() && at - m_starts.back() >= kSteadyRun;
    if (steady || m_delay.count() == 0)
        m_delay = kFirstDelay;
    else
        m_delay = std::min(m_delay * 2, kLongestDelay);
    // With starts at 0, 1, 3 and 7 s and an exit at 8 s, the delay doubles from 4 s to 8 s, giving
    // 16 s. The oldest start then pushes the next one to 60 s, and m_delay becomes 52 s.
    Clock::time_point next = at + m_delay;
    // The oldest of the last few starts must be a minute old first.
    if (m_starts.size() >= static_cast<std::size_t>(kStartsPerMinute))
        next = std::max(next, m_starts.front() + std::chrono::minutes(1));
    // The pause never shrinks: the next one grows from the one taken.
    m_delay = std::min(std::chrono::ceil<std::chrono::seconds>(next - at), kLongestDelay);
    return next;
}

bool LineQueue::push(std::string line) {
    // A line longer than kMaxBytes (1 MiB) never fits, even into an empty queue.
    if (m_lines.size() >= kMaxLines || m_bytes + line.size() > kMaxBytes) {
        ++m_dropped;
        return false;
    }
    m_bytes += line.size();
    m_lines.push_back(std::move(line));
    return true;
}

std::string_view LineQueue::front() const {
    return m_lines.empty() ? std::string_view() : std::string_view(m_lines.front()).substr(m_offset);
}

bool LineQueue::consumed(std::size_t n) {
    // The front line is finished only once the offset reaches its size; only then do its bytes
    // leave the total.
    m_offset += n;
    if (m_lines.empty() || m_offset < m_lines.front().size())
        return false;
    m_bytes -= m_lines.front().size();
    m_lines.pop_front();
    m_offset = 0;
    return true;
}

bool LineQueue::dropPartial() {
    // A front line that nothing has been written from yet is kept whole for the next reader.
    if (m_lines.empty() || m_offset == 0)
        return false;
    m_bytes -= m_lines.front().size();
    m_lines.pop_front();
    m_offset = 0;
    ++m_dropped;
    return true;
}

} // namespace zevahost
