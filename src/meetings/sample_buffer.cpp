#include "meetings/sample_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace sample_buffer {

void SampleBuffer::append(std::span<const std::int16_t> samples) {
    std::lock_guard lock(mutex_);
    while (!samples.empty()) {
        const std::size_t offset = size_ % CHUNK_SAMPLES;
        if (offset == 0 && size_ / CHUNK_SAMPLES == chunks_.size()) {
            // Not zero-filled: every sample is written before size_ covers it.
            chunks_.push_back(std::make_unique_for_overwrite<std::int16_t[]>(CHUNK_SAMPLES));
        }
        const std::size_t n = std::min(samples.size(), CHUNK_SAMPLES - offset);
        std::memcpy(chunks_[size_ / CHUNK_SAMPLES].get() + offset, samples.data(),
                    n * sizeof(std::int16_t));
        size_ += n;
        samples = samples.subspan(n);
    }
}

std::size_t SampleBuffer::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

void SampleBuffer::copy_range(std::size_t from, std::size_t to, std::vector<std::int16_t>& out) const {
    out.reserve(out.size() + (to - from));
    while (from < to) {
        const std::size_t offset = from % CHUNK_SAMPLES;
        const std::size_t n = std::min(to - from, CHUNK_SAMPLES - offset);
        const std::int16_t* chunk = chunks_[from / CHUNK_SAMPLES].get() + offset;
        out.insert(out.end(), chunk, chunk + n);
        from += n;
    }
}

std::size_t SampleBuffer::read_from(std::size_t position, std::vector<std::int16_t>& out) const {
    std::lock_guard lock(mutex_);
    if (position < size_) copy_range(position, size_, out);
    return std::max(position, size_);
}

std::vector<std::int16_t> SampleBuffer::last(std::size_t count) const {
    std::vector<std::int16_t> out;
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(count, size_);
    copy_range(size_ - n, size_, out);
    return out;
}

std::size_t SampleBuffer::bytes_reserved() const {
    std::lock_guard lock(mutex_);
    return chunks_.size() * CHUNK_SAMPLES * sizeof(std::int16_t) +
           chunks_.capacity() * sizeof(chunks_[0]);
}

}  // namespace sample_buffer
