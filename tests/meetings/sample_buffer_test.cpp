#include "meetings/sample_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>

#include "core/wav.hpp"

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
    EXPECT_EQ(*buffer.read_from(0, all), total);
    EXPECT_EQ(all, ramp(0, total));

    // Reading on from a position reads only what is new; past the end reads nothing.
    std::vector<std::int16_t> tail;
    EXPECT_EQ(*buffer.read_from(C - 1, tail), total);
    EXPECT_EQ(tail, ramp(C - 1, total - (C - 1)));
    std::vector<std::int16_t> none;
    EXPECT_EQ(*buffer.read_from(total + 5, none), total + 5);
    EXPECT_TRUE(none.empty());
}

TEST(SampleBuffer, LastAnswersTheMostRecentSamplesOldestFirst) {
    SampleBuffer buffer;
    EXPECT_TRUE(buffer.last(10)->empty());
    buffer.append(ramp(0, SampleBuffer::CHUNK_SAMPLES + 100));
    EXPECT_EQ(*buffer.last(250), ramp(SampleBuffer::CHUNK_SAMPLES - 150, 250));
    EXPECT_EQ(buffer.last(10'000'000)->size(), SampleBuffer::CHUNK_SAMPLES + 100);
}

TEST(SampleBuffer, ReservesAboutItsRawSizeAndNeverDoubles) {
    SampleBuffer buffer;
    const std::vector<std::int16_t> piece(1600);  // 100 ms
    for (int i = 0; i < 10 * 60 * 10; ++i) buffer.append(piece);  // ten minutes
    const double raw = static_cast<double>(buffer.size() * sizeof(std::int16_t));
    EXPECT_LE(static_cast<double>(buffer.bytes_reserved()), raw * 1.1);
}

// ---- with the track on disk --------------------------------------------------------------------------

namespace fs = std::filesystem;
constexpr std::size_t C = SampleBuffer::CHUNK_SAMPLES;
constexpr std::size_t W = SampleBuffer::WINDOW_SAMPLES;
constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();

// The capture's way: each piece into the track's file, then into the buffer, which is told what the file
// holds so far.
struct Recording {
    fs::path path;
    std::optional<wav::FileWriter> file;
    std::size_t total = 0;

    explicit Recording(SampleBuffer& buffer, const std::string& name)
        : path(fs::path(std::getenv("HOME")) / name) {
        file.emplace(wav::FileWriter::create(path, {.channels = 1, .rate = 16000}).value());
        EXPECT_TRUE(buffer.attach_track(path, wav::HEADER_BYTES));
    }
    ~Recording() { fs::remove(path); }
    void record(SampleBuffer& buffer, std::size_t count, std::size_t piece = 1600) {
        for (std::size_t end = total + count; total < end;) {
            const auto samples = ramp(total, std::min(piece, end - total));
            ASSERT_TRUE(file->write(samples));
            buffer.append(samples);
            buffer.track_holds(file->samples_flushed());
            total += samples.size();
        }
    }
};

TEST(SampleBuffer, WithATrackKeepsAWindowAndReadsOlderSamplesBack) {
    SampleBuffer buffer;
    Recording rec(buffer, "window.wav");
    rec.record(buffer, W + 5 * C + 123);
    const std::size_t total = rec.total;
    // the window, the chunk being filled, what the writer still holds, the spare: far below all of it
    EXPECT_LE(buffer.bytes_reserved(), (W + 3 * C) * 2);

    std::vector<std::int16_t> all;
    EXPECT_EQ(*buffer.read_from(0, all), total);
    EXPECT_TRUE(all == ramp(0, total));

    // Reads from the track only, across into memory, and from memory only; cut short or not.
    for (std::size_t from : {std::size_t{0}, C - 1, C, 3 * C + 5, total - W - 1, total - W, total - 10}) {
        for (std::size_t most : {std::size_t{1}, std::size_t{2}, C, C + 1, 2 * C + 3, ALL}) {
            std::vector<std::int16_t> got = {7};  // read_from appends
            const std::size_t n = std::min(most, total - from);
            EXPECT_EQ(*buffer.read_from(from, got, most), from + n) << from << " " << most;
            auto want = ramp(from, n);
            want.insert(want.begin(), 7);
            EXPECT_TRUE(got == want) << from << " " << most;
        }
    }
    EXPECT_EQ(*buffer.last(5), ramp(total - 5, 5));
    EXPECT_TRUE(*buffer.last(W + 2 * C) == ramp(total - W - 2 * C, W + 2 * C));
    EXPECT_TRUE(*buffer.last(ALL) == ramp(0, total));

    // the meeting's files may be removed while a reader still holds the buffer
    fs::remove(rec.path);
    all.clear();
    EXPECT_EQ(*buffer.read_from(0, all), total);
    EXPECT_TRUE(all == ramp(0, total));
}

// A chunk leaves memory only once the track holds it and it is older than the window: what is in memory
// reads without the file, what left reads only from it. The file is kept open: renamed, it still reads.
TEST(SampleBuffer, OnlyWhatTheTrackHoldsLeavesMemory) {
    struct Case {
        std::size_t holds;  // what the buffer is told the track holds
        std::size_t gone;   // chunks that leave memory
    };
    const std::size_t total = W + 4 * C;
    const fs::path home = std::getenv("HOME");
    for (const Case& c : std::vector<Case>{{0, 0}, {C - 1, 0}, {C, 1}, {3 * C + 9, 3}, {total, 4}}) {
        SampleBuffer buffer;
        EXPECT_TRUE(buffer.attach_track(home / "no-such-track", 0).error().starts_with("Cannot open"));
        // a bare file of samples from byte 0 on
        const auto samples = ramp(0, total);
        {
            std::FILE* f = std::fopen((home / "holds.raw").c_str(), "wb");
            ASSERT_TRUE(f);
            ASSERT_EQ(std::fwrite(samples.data(), sizeof(std::int16_t), total, f), total);
            std::fclose(f);
        }
        ASSERT_TRUE(buffer.attach_track(home / "holds.raw", 0));
        EXPECT_EQ(buffer.attach_track(home / "holds.raw", 0).error(), "The sample buffer has a track already");
        buffer.append(samples);
        buffer.track_holds(c.holds);

        fs::rename(home / "holds.raw", home / "renamed.raw");
        std::vector<std::int16_t> all;
        EXPECT_EQ(*buffer.read_from(0, all), total) << c.holds;
        EXPECT_TRUE(all == samples) << c.holds;

        fs::resize_file(home / "renamed.raw", 0);
        std::vector<std::int16_t> one;
        if (c.gone > 0) {
            const std::size_t last_gone = c.gone * C - 1;
            EXPECT_EQ(buffer.read_from(last_gone, one, 1).error(),
                      "The capture's track ends before sample " + std::to_string(last_gone));
            EXPECT_TRUE(one.empty());
        }
        EXPECT_EQ(*buffer.read_from(c.gone * C, one, 1), c.gone * C + 1) << c.holds;
        EXPECT_EQ(one, ramp(c.gone * C, 1));
        fs::remove(home / "renamed.raw");
    }
    // Without a track nothing leaves memory, whatever it is told.
    SampleBuffer buffer;
    buffer.append(ramp(0, total));
    buffer.track_holds(total);
    EXPECT_GE(buffer.bytes_reserved(), total * 2);
}

TEST(SampleBuffer, ReadersSeeAConsistentPrefixWhileTheWriterAppends) {
    for (const bool track : {false, true}) {
        SampleBuffer buffer;
        std::optional<Recording> rec;
        if (track) rec.emplace(buffer, "prefix.wav");
        const std::size_t TOTAL = track ? W + 3 * C : 400'000;
        std::jthread writer([&] {
            for (std::size_t at = 0; at < TOTAL; at += 333) {
                const std::size_t n = std::min<std::size_t>(333, TOTAL - at);
                if (rec) {
                    rec->record(buffer, n, n);
                } else {
                    buffer.append(ramp(at, n));
                }
            }
        });
        // pieces of a chunk and a bit at most, as a replay reads: across what leaves memory meanwhile
        std::vector<std::int16_t> seen;
        std::size_t position = 0;
        while (position < TOTAL) position = buffer.read_from(position, seen, C + 1).value();
        writer.join();
        EXPECT_TRUE(seen == ramp(0, TOTAL)) << track;
    }
}

}  // namespace
