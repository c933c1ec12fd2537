#include "meetings/sample_buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace {

using sample_buffer::SampleBuffer;

std::vector<std::int16_t> ramp(std::size_t from, std::size_t count) {
    std::vector<std::int16_t> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::int16_t>((from + i) % 30011);
    return v;
}

TEST(SampleBuffer, AppendsAcrossChunkBoundariesAndReadsBackInOrder) {
    constexpr std::size_t C = SampleBuffer::CHUNK_SAMPLES;
    // Pieces that end exactly on, just before and just after a chunk boundary, and one spanning chunks.
    const std::vector<std::size_t> pieces = {1, C - 2, 1, 2, C * 2 + 7, 0, 13};
    SampleBuffer buffer;
    std::size_t total = 0;
    for (std::size_t n : pieces) {
        buffer.append(ramp(total, n));
        total += n;
        ASSERT_EQ(buffer.size(), total);
    }
    std::vector<std::int16_t> all;
    EXPECT_EQ(buffer.read_from(0, all), total);
    EXPECT_EQ(all, ramp(0, total));

    // Reading on from a position reads only what is new; past the end reads nothing.
    std::vector<std::int16_t> tail;
    EXPECT_EQ(buffer.read_from(C - 1, tail), total);
    EXPECT_EQ(tail, ramp(C - 1, total - (C - 1)));
    std::vector<std::int16_t> none;
    EXPECT_EQ(buffer.read_from(total + 5, none), total + 5);
    EXPECT_TRUE(none.empty());
}

TEST(SampleBuffer, LastAnswersTheMostRecentSamplesOldestFirst) {
    SampleBuffer buffer;
    EXPECT_TRUE(buffer.last(10).empty());
    buffer.append(ramp(0, SampleBuffer::CHUNK_SAMPLES + 100));
    EXPECT_EQ(buffer.last(250), ramp(SampleBuffer::CHUNK_SAMPLES - 150, 250));
    EXPECT_EQ(buffer.last(10'000'000).size(), SampleBuffer::CHUNK_SAMPLES + 100);
}

TEST(SampleBuffer, ReservesAboutItsRawSizeAndNeverDoubles) {
    SampleBuffer buffer;
    const std::vector<std::int16_t> piece(1600);  // 100 ms
    for (int i = 0; i < 10 * 60 * 10; ++i) buffer.append(piece);  // ten minutes
    const double raw = static_cast<double>(buffer.size() * sizeof(std::int16_t));
    EXPECT_LE(static_cast<double>(buffer.bytes_reserved()), raw * 1.1);
}

TEST(SampleBuffer, ReadersSeeAConsistentPrefixWhileTheWriterAppends) {
    SampleBuffer buffer;
    constexpr std::size_t TOTAL = 400'000;
    std::jthread writer([&] {
        for (std::size_t at = 0; at < TOTAL; at += 333) buffer.append(ramp(at, std::min<std::size_t>(333, TOTAL - at)));
    });
    std::vector<std::int16_t> seen;
    std::size_t position = 0;
    while (position < TOTAL) position = buffer.read_from(position, seen);
    writer.join();
    EXPECT_EQ(seen, ramp(0, TOTAL));
}

}  // namespace
