// Gathering a reply from received chunks: the NUL rule works per chunk and
// the text never grows past what the caller's buffer may receive.

#include "ReplyText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zeva::ReplyText;

std::string fill(std::size_t n, char c) { return std::string(n, c); }

struct ChunkCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string text;
};

class ReplyTextChunksTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ReplyTextChunksTest, Gathers) {
    ReplyText reply;
    for (const std::string& chunk : GetParam().chunks)
        reply.appendChunk(chunk.data(), chunk.size());
    EXPECT_EQ(reply.text(), GetParam().text);

    // The extra 100 bytes leave room past the cap, so the check below can see a write beyond the
    // terminator.
    std::vector<char> buffer(ReplyText::kMaxBytes + 100, '#');
    reply.copyTo(buffer.data());
    // The cap cases show the text never exceeds 63999 bytes, and copyTo writes it with its NUL.
    EXPECT_EQ(std::string(buffer.data()), GetParam().text);
    // The byte after the NUL must still be '#': copyTo writes the text and its terminator and
    // nothing more.
    EXPECT_EQ(buffer[GetParam().text.size() + 1], '#');
}

// clang-format off
const ChunkCase kChunkCases[] = {
    {"no_chunks", {}, ""},
    {"chunks_joined", {"200 ", "OK\r\n"}, "200 OK\r\n"},
    {"nul_cuts_only_the_rest_of_its_chunk", {std::string("ab\0cd", 5), "ef"}, "abef"},
    {"nul_first_drops_the_chunk", {std::string("\0xyz", 4), "q"}, "q"},
    {"nul_last_keeps_the_chunk", {std::string("abc\0", 4), "d"}, "abcd"},
    {"two_nuls_in_a_chunk", {std::string("a\0b\0c", 5)}, "a"},
    {"reaches_the_cap_exactly", {fill(60000, 'a'), fill(3999, 'b')}, fill(60000, 'a') + fill(3999, 'b')},
    {"cut_at_the_cap", {fill(60000, 'a'), fill(10000, 'b')}, fill(60000, 'a') + fill(3999, 'b')},
    {"chunks_after_the_cap_dropped", {fill(63999, 'a'), "more", "and more"}, fill(63999, 'a')},
    {"nul_before_the_cap_counts", {fill(63990, 'a'), std::string("bb\0cccccccccccc", 15), "dd"},
     fill(63990, 'a') + "bbdd"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, ReplyTextChunksTest, ::testing::ValuesIn(kChunkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// replace discards what was gathered. A time-out text such as this one replaces a partial reply
// instead of following it.
TEST(ReplyTextTest, ReplaceDropsWhatWasGathered) {
    ReplyText reply;
    reply.appendChunk("partial", 7);
    reply.replace("Error:Timeout");
    EXPECT_EQ(reply.text(), "Error:Timeout");
}

} // namespace
