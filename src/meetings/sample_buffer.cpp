/*
 * Keeps a growing run of samples in fixed chunks and serves reads by absolute sample position,
 * from memory or from the attached track. append and track_holds both end in release_old, which
 * drops chunks from the front; first_chunk_ then maps an absolute position to its place in the
 * deque. The mutex guards this state, but a reader gives it up while it reads the file, so a slow
 * disk does not hold up append.
 */
#include "meetings/sample_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sample_buffer {

SampleBuffer::~SampleBuffer() {
    if (track_ >= 0) ::close(track_);
}

void SampleBuffer::append(std::span<const std::int16_t> samples) {
    std::lock_guard lock(mutex_);
    while (!samples.empty()) {
        const std::size_t offset = size_ % CHUNK_SAMPLES;
        // The division gives the absolute number of the chunk the next sample belongs to. With
        // size_ 320,000, first_chunk_ 1 and one chunk held, 2 equals 1 + 1, so a chunk is added.
        if (offset == 0 && size_ / CHUNK_SAMPLES == first_chunk_ + chunks_.size()) {
            // Not zero-filled: every sample is written before size_ covers it.
            chunks_.push_back(spare_ ? std::move(spare_) : std::make_unique_for_overwrite<std::int16_t[]>(CHUNK_SAMPLES));
        }
        const std::size_t n = std::min(samples.size(), CHUNK_SAMPLES - offset);
        std::memcpy(chunks_[size_ / CHUNK_SAMPLES - first_chunk_].get() + offset, samples.data(),
                    n * sizeof(std::int16_t));
        size_ += n;
        samples = samples.subspan(n);
    }
    release_old();
}

std::size_t SampleBuffer::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

std::expected<void, std::string> SampleBuffer::attach_track(const std::filesystem::path& track,
                                                            std::uint64_t data_offset) {
    const int fd = ::open(track.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("Cannot open {}: {}", track.string(), std::strerror(errno)));
    std::lock_guard lock(mutex_);
    // A second track is refused, so track_ and data_offset_ stay fixed until destruction;
    // read_track relies on that when it uses them without the lock.
    if (track_ >= 0) {
        ::close(fd);
        return std::unexpected(std::string("The sample buffer has a track already"));
    }
    track_ = fd;
    data_offset_ = data_offset;
    return {};
}

void SampleBuffer::track_holds(std::size_t count) {
    std::lock_guard lock(mutex_);
    // The count never goes down and never passes size_, so a late, smaller report changes nothing.
    on_disk_ = std::max(on_disk_, std::min(count, size_));
    release_old();
}

// With the lock held: the chunks that end before both the window and what the track holds leave memory.
void SampleBuffer::release_old() {
    if (track_ < 0) return;
    // The inner min stops the subtraction from wrapping while less than a window is stored. With
    // size_ 1,500,000 and on_disk_ 1,400,000 the window starts at 540,000, so the chunks ending at
    // 160,000, 320,000 and 480,000 go and first_chunk_ becomes 3.
    const std::size_t keep_from = std::min(on_disk_, size_ - std::min(size_, WINDOW_SAMPLES));
    while (!chunks_.empty() && (first_chunk_ + 1) * CHUNK_SAMPLES <= keep_from) {
        spare_ = std::move(chunks_.front());
        chunks_.pop_front();
        ++first_chunk_;
    }
}

// The caller holds the lock, and a non-empty range must start in a held chunk and end by size_, or
// the chunk index is out of range.
void SampleBuffer::copy_held(std::size_t from, std::size_t to, std::vector<std::int16_t>& out) const {
    out.reserve(out.size() + (to - from));
    while (from < to) {
        const std::size_t offset = from % CHUNK_SAMPLES;
        const std::size_t n = std::min(to - from, CHUNK_SAMPLES - offset);
        const std::int16_t* chunk = chunks_[from / CHUNK_SAMPLES - first_chunk_].get() + offset;
        out.insert(out.end(), chunk, chunk + n);
        from += n;
    }
}

// Without the lock: what left memory is in the track for good (the writer only appends after it).
std::expected<void, std::string> SampleBuffer::read_track(std::size_t from, std::size_t to,
                                                          std::vector<std::int16_t>& out) const {
    const std::size_t start = out.size();
    out.resize(start + (to - from));
    auto* bytes = reinterpret_cast<char*>(out.data() + start);
    const std::size_t want = (to - from) * sizeof(std::int16_t);
    // With a data offset of 44, sample 160,000 starts at byte 320,044.
    const auto at = static_cast<off_t>(data_offset_ + from * sizeof(std::int16_t));
    for (std::size_t got = 0; got < want;) {
        // pread takes its own offset, so readers can share the descriptor at the same time. A
        // short read continues where it stopped.
        const ssize_t n = ::pread(track_, bytes + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Takes back this range only, so no half-filled samples stay in the output.
            out.resize(start);
            if (n == 0) {
                return std::unexpected(
                    fmt::format("The capture's track ends before sample {}", from + got / sizeof(std::int16_t)));
            }
            return std::unexpected(fmt::format("Cannot read the capture's track: {}", std::strerror(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = start; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(std::byteswap(static_cast<std::uint16_t>(out[i])));
    }
    return {};
}

std::expected<std::size_t, std::string> SampleBuffer::read_from(std::size_t position, std::vector<std::int16_t>& out,
                                                                std::size_t most) const {
    std::unique_lock lock(mutex_);
    if (position >= size_) return position;
    // Comparing with what is left avoids overflow when `most` is the largest size_t. The end is
    // fixed here: samples appended during the read wait for the next call.
    const std::size_t end = position + std::min(most, size_ - position);
    // What has left memory comes from the track; chunks may go meanwhile, so look again after each read.
    while (position < end && position < first_chunk_ * CHUNK_SAMPLES) {
        const std::size_t upto = std::min(end, first_chunk_ * CHUNK_SAMPLES);
        lock.unlock();
        if (auto read = read_track(position, upto, out); !read) return std::unexpected(read.error());
        position = upto;
        lock.lock();
    }
    copy_held(position, end, out);
    return end;
}

std::expected<std::vector<std::int16_t>, std::string> SampleBuffer::last(std::size_t count) const {
    std::vector<std::int16_t> out;
    std::size_t from = 0, end = 0;
    {
        std::lock_guard lock(mutex_);
        end = size_;
        from = end - std::min(count, end);
        // the usual case, all in memory, under one lock
        if (from >= first_chunk_ * CHUNK_SAMPLES) {
            copy_held(from, end, out);
            return out;
        }
    }
    // read_from takes the mutex itself, so the lock above must be gone by now. The fixed count
    // keeps out samples appended since.
    if (auto read = read_from(from, out, end - from); !read) return std::unexpected(read.error());
    return out;
}

std::size_t SampleBuffer::bytes_reserved() const {
    std::lock_guard lock(mutex_);
    const std::size_t chunks = chunks_.size() + (spare_ ? 1 : 0);
    return chunks * CHUNK_SAMPLES * sizeof(std::int16_t) + chunks_.size() * sizeof(chunks_[0]);
}

}  // namespace sample_buffer
