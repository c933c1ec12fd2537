#pragma once
// The capture's shared sample buffer: all system audio of one meeting capture, 16 kHz mono 16-bit.
// Kept in fixed-size chunks so an hours-long meeting never needs one huge reallocation or a doubling
// copy; appended by the capture thread, read by the live stream and by interview coaching.
//
// The same samples go to the meeting's track on disk. Once the buffer knows that track (attach_track),
// it keeps only a recent window in memory: a chunk goes once it is older than the window and the track
// holds it where another reader can read it (track_holds); a reader asking for older samples gets them
// from the track, so every reader sees the samples it saw when all were kept. Without a track nothing
// goes. Readers hold the lock only for the copy of what they read from memory.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace sample_buffer {

class SampleBuffer {
public:
    // 10 s of 16 kHz audio per chunk (320 KB).
    static constexpr std::size_t CHUNK_SAMPLES = 160'000;
    // What stays in memory at least once a track holds the rest: a minute, far more than any reader
    // lags behind (the forced answer's ten seconds, the readers' cycles of a few hundred milliseconds).
    static constexpr std::size_t WINDOW_SAMPLES = 6 * CHUNK_SAMPLES;

    SampleBuffer() = default;
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;
    ~SampleBuffer();

    void append(std::span<const std::int16_t> samples);
    std::size_t size() const;

    // From now on old samples may leave memory: they are read back from `track`, a file that holds
    // sample 0 on as 16-bit little-endian mono from byte `data_offset`. The file is opened here and kept
    // open, so a reader still finds the samples after the file is renamed or removed.
    std::expected<void, std::string> attach_track(const std::filesystem::path& track, std::uint64_t data_offset);
    // The attached track holds samples [0, count) where another reader can read them (flushed).
    void track_holds(std::size_t count);

    // Appends the samples from `position` on, at most `most` of them, onto `out`; answers the next
    // position to read from (the end, when `most` did not cut the read short). A position past the end
    // reads nothing. Fails only when the track cannot be read back.
    std::expected<std::size_t, std::string> read_from(
        std::size_t position, std::vector<std::int16_t>& out,
        std::size_t most = std::numeric_limits<std::size_t>::max()) const;
    // The most recent samples, at most `count` of them, oldest first.
    std::expected<std::vector<std::int16_t>, std::string> last(std::size_t count) const;

    // Bytes held by the samples' chunks and the chunk list (for the memory benchmark).
    std::size_t bytes_reserved() const;

private:
    void copy_held(std::size_t from, std::size_t to, std::vector<std::int16_t>& out) const;
    std::expected<void, std::string> read_track(std::size_t from, std::size_t to, std::vector<std::int16_t>& out) const;
    void release_old();

    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<std::int16_t[]>> chunks_;
    std::size_t first_chunk_ = 0;  // chunks before it have left memory
    std::unique_ptr<std::int16_t[]> spare_;  // a released chunk, reused for the next one
    std::size_t size_ = 0;
    int track_ = -1;  // read-only descriptor of the attached track
    std::uint64_t data_offset_ = 0;
    std::size_t on_disk_ = 0;
};

using Shared = std::shared_ptr<SampleBuffer>;

}  // namespace sample_buffer
