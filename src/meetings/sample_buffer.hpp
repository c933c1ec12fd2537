#pragma once
// The capture's shared sample buffer: all system audio of one meeting capture, 16 kHz mono 16-bit.
// Kept in fixed-size chunks so an hours-long meeting never needs one huge reallocation or a doubling
// copy; appended by the capture thread, read by the live stream and by interview coaching. Never
// shortened while the capture lives. Readers hold the lock only for the copy of what they read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace sample_buffer {

class SampleBuffer {
public:
    // 10 s of 16 kHz audio per chunk (320 KB).
    static constexpr std::size_t CHUNK_SAMPLES = 160'000;

    SampleBuffer() = default;
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    void append(std::span<const std::int16_t> samples);
    std::size_t size() const;

    // Appends the samples from `position` to the end onto `out`; answers the new end (the next
    // position to read from). A position past the end reads nothing.
    std::size_t read_from(std::size_t position, std::vector<std::int16_t>& out) const;
    // The most recent samples, at most `count` of them, oldest first.
    std::vector<std::int16_t> last(std::size_t count) const;

    // Bytes held by the samples' chunks and the chunk list (for the memory benchmark).
    std::size_t bytes_reserved() const;

private:
    void copy_range(std::size_t from, std::size_t to, std::vector<std::int16_t>& out) const;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<std::int16_t[]>> chunks_;
    std::size_t size_ = 0;
};

using Shared = std::shared_ptr<SampleBuffer>;

}  // namespace sample_buffer
