#pragma once
// The request log of vaziv-sim, and a reader for tests. Header-only, plain
// C++, so any test can include it.
//
// Each request is one record: the header line "REQUEST <n> <length>\n", then
// exactly <length> raw bytes as they arrived, then "\n". Records are numbered
// from 1 in the order they were logged. A request is logged before it is
// answered, so once a client holds its reply the request is in the log.

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vaziv {

class VazivLog {
public:
    struct Record {
        long number = 0;
        std::string bytes;
    };

    static std::string format(long number, const std::string& bytes) {
        std::string out = "REQUEST " + std::to_string(number) + " " + std::to_string(bytes.size()) + "\n";
        out += bytes;
        out += '\n';
        return out;
    }

    // The records of a log text, up to the first one that is incomplete (still
    // being written) or malformed.
    static std::vector<Record> parse(const std::string& text) {
        std::vector<Record> records;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t eol = text.find('\n', at);
            if (eol == std::string::npos)
                break;
            Record r;
            std::size_t length = 0;
            if (!parseHeader(text.substr(at, eol - at), r.number, length))
                break;
            const std::size_t body = eol + 1;
            if (text.size() - body < length + 1 || text[body + length] != '\n')
                break;
            r.bytes = text.substr(body, length);
            records.push_back(std::move(r));
            at = body + length + 1;
        }
        return records;
    }

    // The records of a log file; none when it cannot be read.
    static std::vector<Record> read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return {};
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return parse(text);
    }

private:
    static bool parseNumber(const std::string& s, std::size_t& at, std::size_t& value) {
        const std::size_t start = at;
        value = 0;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - start < 18)
            value = value * 10 + static_cast<std::size_t>(s[at++] - '0');
        return at > start;
    }

    static bool parseHeader(const std::string& line, long& number, std::size_t& length) {
        static const std::string kTag = "REQUEST ";
        if (line.compare(0, kTag.size(), kTag) != 0)
            return false;
        std::size_t at = kTag.size();
        std::size_t n = 0;
        if (!parseNumber(line, at, n) || at >= line.size() || line[at] != ' ')
            return false;
        ++at;
        if (!parseNumber(line, at, length) || at != line.size())
            return false;
        number = static_cast<long>(n);
        return true;
    }
};

} // namespace vaziv
