/*
 * Reads and writes WAV data as 16-bit integer PCM, in memory or through a stdio file. A writer
 * puts down a header whose two length fields are 0, appends little-endian samples and fills in the
 * lengths in finish(). Reading starts in parse, which walks the chunks to the format and the data.
 * It takes two zero lengths as the mark of a recording that was not finished, and the readers then
 * use what follows up to the end of the input.
 */
#include "core/wav.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace wav {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift: as an int, a top byte of 0x80 or more shifted by 24 would
// run into the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
bool tag_is(const std::uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

std::string system_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The largest data chunk whose RIFF length (36 + data) still fits 32 bits.
constexpr std::uint64_t MAX_DATA_BYTES = std::numeric_limits<std::uint32_t>::max() - 36;

// Little-endian 16-bit samples into dst (2 × n bytes).
void store_samples(std::uint8_t* dst, std::span<const float> samples) {
  for (float s : samples) {
    put16(dst, static_cast<std::uint16_t>(to_i16(s)));
    dst += 2;
  }
}
void store_samples(std::uint8_t* dst, std::span<const std::int16_t> samples) {
  for (std::int16_t s : samples) {
    put16(dst, static_cast<std::uint16_t>(s));
    dst += 2;
  }
}

// What a writer puts first: both length fields 0 until it finishes.
std::array<std::uint8_t, HEADER_BYTES> provisional_header(const Format& format) {
  // header() has put 36 into the RIFF length; setting it to 0 is what lets parse tell an
  // unfinished file (0 and 0) from a finished one without samples (36 and 0).
  auto h = header(format, 0);
  put32(h.data() + 4, 0);
  return h;
}

}  // namespace

std::expected<void, std::string> check(const Format& format) {
  if (format.channels == 0) return std::unexpected(std::string("WAV header declares 0 channels"));
  // The frame size goes into a 16-bit field: 32767 channels of 16 bits make 65534 bytes and fit,
  // 32768 make 65536 and don't.
  if (format.block_align() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(fmt::format("WAV header declares too many channels: {} channels of {}-bit samples make a "
                                       "frame of more than 65535 bytes",
                                       format.channels, format.bits));
  if (format.byte_rate() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fmt::format("WAV header declares a byte rate over 32 bits: {} Hz × {} bytes a frame",
                                       format.rate, format.block_align()));
  return {};
}

// data_bytes must be at most MAX_DATA_BYTES, or the RIFF length wraps. The 36 counts what lies
// between that field and the samples: 4 bytes of WAVE, 24 of the fmt chunk and 8 of the data
// chunk's own header.
std::array<std::uint8_t, HEADER_BYTES> header(const Format& format, std::uint32_t data_bytes) {
  std::array<std::uint8_t, HEADER_BYTES> h{};
  std::uint8_t* p = h.data();
  std::memcpy(p, "RIFF", 4);
  put32(p + 4, 36 + data_bytes);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put32(p + 16, 16);
  put16(p + 20, 1);  // integer PCM
  put16(p + 22, format.channels);
  put32(p + 24, format.rate);
  put32(p + 28, static_cast<std::uint32_t>(format.byte_rate()));
  put16(p + 32, static_cast<std::uint16_t>(format.block_align()));
  put16(p + 34, format.bits);
  std::memcpy(p + 36, "data", 4);
  put32(p + 40, data_bytes);
  return h;
}

namespace {

// any_bits: the format as declared, whatever its sample size (for callers that name a wrong format).
std::expected<Info, std::string> parse(std::span<const std::uint8_t> bytes, bool any_bits) {
  if (bytes.size() < 12) return std::unexpected(std::string("Not a WAV file: too short"));
  if (!tag_is(bytes.data(), "RIFF")) return std::unexpected(std::string("Not a WAV file: no RIFF header"));
  if (!tag_is(bytes.data() + 8, "WAVE")) return std::unexpected(std::string("Not a WAV file: no WAVE type"));
  const std::uint32_t riff_bytes = get32(bytes.data() + 4);

  Info info;
  bool have_format = false;
  // 64 bits wide, so a chunk size near 4 GiB moves it past the end, which ends the loop, and can't
  // wrap it back into the input.
  std::uint64_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint8_t* chunk = bytes.data() + at;
    const std::uint32_t size = get32(chunk + 4);
    if (tag_is(chunk, "fmt ")) {
      if (size < 16 || at + 8 + 16 > bytes.size()) return std::unexpected(std::string("WAV fmt chunk is too short"));
      const std::uint8_t* f = chunk + 8;
      std::uint16_t tag = get16(f);
      // WAVE_FORMAT_EXTENSIBLE names its real format in the first two bytes of the sub-format GUID
      if (tag == 0xFFFE && size >= 40 && at + 8 + 26 <= bytes.size()) tag = get16(f + 24);
      if (tag != 1) return std::unexpected(fmt::format("Unsupported WAV encoding {} (only integer PCM)", tag));
      info.format.channels = get16(f + 2);
      info.format.rate = get32(f + 4);
      info.format.bits = get16(f + 14);
      if (info.format.channels == 0) return std::unexpected(std::string("WAV header declares 0 channels"));
      // declared_format skips the 16-bit test and check(), but the walk goes on: an answer still
      // needs a data chunk after the fmt chunk. The step to the next chunk is repeated because
      // continue passes over the one at the loop's end.
      if (any_bits) {
        have_format = true;
        at += 8 + static_cast<std::uint64_t>(size) + (size & 1);
        continue;
      }
      if (info.format.bits != 16)
        return std::unexpected(fmt::format("Unsupported WAV sample size: {} bits (only 16)", info.format.bits));
      // the frame size divides the data below: it must neither wrap nor be 0
      if (auto ok = check(info.format); !ok) return std::unexpected(ok.error());
      have_format = true;
    } else if (tag_is(chunk, "data")) {
      if (!have_format) return std::unexpected(std::string("WAV data chunk before its fmt chunk"));
      info.data_offset = at + 8;
      info.data_bytes = size;
      info.finished = !(size == 0 && riff_bytes == 0);
      return info;
    }
    at += 8 + static_cast<std::uint64_t>(size) + (size & 1);  // chunks are padded to an even length
  }
  return std::unexpected(std::string(have_format ? "WAV file has no data chunk" : "WAV file has no fmt chunk"));
}

}  // namespace

std::expected<Info, std::string> parse_header(std::span<const std::uint8_t> bytes) { return parse(bytes, false); }

std::optional<Format> declared_format(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::vector<std::uint8_t> head(65536);
  // Cut to what was read, so parse doesn't take the zeros after a short file for chunks.
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  auto info = parse(head, true);
  if (!info) return std::nullopt;
  return info->format;
}

// ---- MemoryWriter ---------------------------------------------------------------------------------

MemoryWriter::MemoryWriter(Format format, std::size_t reserve_samples) : format_(format) {
  bytes_.reserve(HEADER_BYTES + 2 * reserve_samples);
  auto h = provisional_header(format_);
  bytes_.assign(h.begin(), h.end());
}

void MemoryWriter::write(std::span<const float> samples) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + 2 * samples.size());
  store_samples(bytes_.data() + at, samples);
}

void MemoryWriter::write(std::span<const std::int16_t> samples) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + 2 * samples.size());
  store_samples(bytes_.data() + at, samples);
}

std::vector<std::uint8_t> MemoryWriter::finish() {
  const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes_.size() - HEADER_BYTES, MAX_DATA_BYTES));
  put32(bytes_.data() + 4, 36 + data);
  put32(bytes_.data() + 40, data);
  // The writer gives its buffer away, header included, so this is the last call to make on it.
  std::vector<std::uint8_t> out = std::move(bytes_);
  bytes_.clear();
  return out;
}

// ---- FileWriter -----------------------------------------------------------------------------------

std::expected<FileWriter, std::string> FileWriter::create(const std::filesystem::path& path, Format format,
                                                          std::size_t buffer_bytes) {
  // Checked before the open, which truncates: a refused format leaves an existing file as it was.
  if (auto ok = check(format); !ok) return std::unexpected(ok.error());
  FileWriter w;
  w.format_ = format;
  w.file_ = std::fopen(path.c_str(), "wb");
  if (!w.file_) return std::unexpected(system_error(fmt::format("Cannot create {}", path.string())));
  auto h = provisional_header(format);
  if (std::fwrite(h.data(), 1, h.size(), w.file_) != h.size())
    return std::unexpected(system_error("Cannot write WAV header"));
  // With room for less than one sample, write() would take n = 0 each time round and not end.
  w.buffer_.resize(std::max<std::size_t>(buffer_bytes, 2));
  return w;
}

FileWriter::FileWriter(FileWriter&& o) noexcept { *this = std::move(o); }

// The source is left with a null file_, so one stream isn't closed twice. A file the target had
// open is closed as the destructor would close it, without finish().
FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    if (file_) std::fclose(file_);
    file_ = std::exchange(o.file_, nullptr);
    format_ = o.format_;
    buffer_ = std::move(o.buffer_);
    used_ = std::exchange(o.used_, 0);
    data_bytes_ = std::exchange(o.data_bytes_, 0);
  }
  return *this;
}

// Closing alone doesn't complete the file: samples that flush() has not written are lost, and the
// zero lengths make a reader take what is there up to the end of the file.
FileWriter::~FileWriter() {
  if (file_) std::fclose(file_);
}

std::expected<void, std::string> FileWriter::flush() {
  if (used_ == 0) return {};
  // through the stream's own buffer too, so what samples_flushed() counts is in the file
  if (std::fwrite(buffer_.data(), 1, used_, file_) != used_ || std::fflush(file_) != 0)
    return std::unexpected(system_error("WAV write failed"));
  used_ = 0;
  return {};
}

std::expected<void, std::string> FileWriter::write(std::span<const std::int16_t> samples) {
  if (!file_) return std::unexpected(std::string("WAV file is closed"));
  // Tested for the whole call first, so a refused call adds nothing. data_bytes_ counts samples
  // still in the buffer too.
  if (data_bytes_ + 2 * samples.size() > MAX_DATA_BYTES) return std::unexpected(std::string("WAV data exceeds 4 GiB"));
  while (!samples.empty()) {
    if (buffer_.size() - used_ < 2)
      if (auto ok = flush(); !ok) return ok;
    // As many as fit: with an 8-byte buffer holding 6, three samples go in as 1, then a flush,
    // then 2.
    const std::size_t n = std::min(samples.size(), (buffer_.size() - used_) / 2);
    store_samples(buffer_.data() + used_, samples.first(n));
    used_ += 2 * n;
    data_bytes_ += 2 * n;
    samples = samples.subspan(n);
  }
  return {};
}

std::expected<void, std::string> FileWriter::write(std::span<const float> samples) {
  // Converted in pieces on the stack, without an allocation: 2500 samples go on as 1024, 1024 and
  // 452. If a piece fails, those before it stay accepted.
  std::int16_t piece[1024];
  while (!samples.empty()) {
    const std::size_t n = std::min<std::size_t>(samples.size(), std::size(piece));
    for (std::size_t i = 0; i < n; ++i) piece[i] = to_i16(samples[i]);
    if (auto ok = write(std::span<const std::int16_t>(piece, n)); !ok) return ok;
    samples = samples.subspan(n);
  }
  return {};
}

std::expected<void, std::string> FileWriter::finish() {
  if (!file_) return std::unexpected(std::string("WAV file is closed"));
  // The samples go first, because the seeks below move the write position back into the header. If
  // this fails the lengths stay 0, so what reached the file can still be read.
  auto ok = flush();
  std::uint8_t len[4];
  if (ok) {
    put32(len, static_cast<std::uint32_t>(36 + data_bytes_));
    if (std::fseek(file_, 4, SEEK_SET) != 0 || std::fwrite(len, 1, 4, file_) != 4)
      ok = std::unexpected(system_error("Cannot complete WAV header"));
  }
  if (ok) {
    put32(len, static_cast<std::uint32_t>(data_bytes_));
    if (std::fseek(file_, 40, SEEK_SET) != 0 || std::fwrite(len, 1, 4, file_) != 4)
      ok = std::unexpected(system_error("Cannot complete WAV header"));
  }
  if (ok && std::fflush(file_) != 0) ok = std::unexpected(system_error("Cannot flush WAV file"));
  // Closed even after a failure, with the first error kept. file_ is null from here on, so the
  // destructor leaves the stream alone and later calls answer that the file is closed.
  if (std::fclose(std::exchange(file_, nullptr)) != 0 && ok) ok = std::unexpected(system_error("Cannot close WAV file"));
  return ok;
}

// ---- reading --------------------------------------------------------------------------------------

std::expected<Audio, std::string> read(std::span<const std::uint8_t> bytes) {
  auto info = parse_header(bytes);
  if (!info) return std::unexpected(info.error());
  std::uint64_t avail = bytes.size() - info->data_offset;
  // A declared size is capped by the bytes present, as a cut-off file promises more than it holds;
  // an unfinished one declares 0, so all that follows counts.
  std::uint64_t data = info->finished ? std::min<std::uint64_t>(info->data_bytes, avail) : avail;
  const std::uint64_t frame = info->format.block_align();
  // A trailing part of a frame is dropped, or the channels would be uneven: 10 bytes of 4-byte
  // frames give 8, which is 4 samples. frame is not 0, since parse refuses 0 channels and sizes
  // other than 16 bits.
  data -= data % frame;
  Audio audio{info->format, {}};
  audio.samples.resize(data / 2);
  const std::uint8_t* p = bytes.data() + info->data_offset;
  for (auto& s : audio.samples) {
    s = static_cast<std::int16_t>(get16(p));
    p += 2;
  }
  return audio;
}

std::expected<FileReader, std::string> FileReader::open(const std::filesystem::path& path) {
  FileReader r;
  r.file_ = std::fopen(path.c_str(), "rb");
  if (!r.file_) return std::unexpected(system_error(fmt::format("Cannot open {}", path.string())));
  // The header and the chunks before the data are small; 64 KiB holds them in every file we meet.
  std::vector<std::uint8_t> head(65536);
  head.resize(std::fread(head.data(), 1, head.size(), r.file_));
  // A short read is normal for a small file, so the stream's error flag decides and not the count.
  if (std::ferror(r.file_)) return std::unexpected(system_error("Cannot read WAV header"));
  auto info = parse_header(head);
  if (!info) return std::unexpected(info.error());
  r.info_ = *info;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  const std::uint64_t avail = ec || size < info->data_offset ? 0 : size - info->data_offset;
  r.left_ = info->finished ? std::min<std::uint64_t>(info->data_bytes, avail) : avail;
  r.left_ -= r.left_ % info->format.block_align();
  // Fixed at opening: samples appended to the file later are not seen. seek() works out left_ from
  // it.
  r.total_ = r.left_;
  if (std::fseek(r.file_, static_cast<long>(info->data_offset), SEEK_SET) != 0)
    return std::unexpected(system_error("Cannot seek to WAV data"));
  return r;
}

FileReader::FileReader(FileReader&& o) noexcept { *this = std::move(o); }

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    if (file_) std::fclose(file_);
    file_ = std::exchange(o.file_, nullptr);
    info_ = o.info_;
    left_ = std::exchange(o.left_, 0);
    total_ = std::exchange(o.total_, 0);
  }
  return *this;
}

FileReader::~FileReader() {
  if (file_) std::fclose(file_);
}

std::expected<std::size_t, std::string> FileReader::read(std::span<std::int16_t> out) {
  if (!file_) return std::unexpected(std::string("WAV file is closed"));
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_ / 2));
  // 0 means the end of the data, or an empty out; read_file stops on it.
  if (want == 0) return 0;
  std::vector<std::uint8_t> raw(2 * want);
  const std::size_t got = std::fread(raw.data(), 1, raw.size(), file_);
  if (got < raw.size() && std::ferror(file_)) return std::unexpected(system_error("WAV read failed"));
  const std::size_t n = got / 2;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(get16(raw.data() + 2 * i));
  // A short count means the file has shrunk since it was opened: left_ goes to 0, so the next call
  // answers the end.
  left_ = got < raw.size() ? 0 : left_ - got;
  return n;
}

std::expected<void, std::string> FileReader::seek(std::uint64_t frame) {
  if (!file_) return std::unexpected(std::string("WAV file is closed"));
  // A frame at or past the end goes to the end, and testing it first keeps the product from
  // overflowing. With 2 channels, frame 100 is byte 400 of the data.
  const std::uint64_t at = frame >= frames() ? total_ : frame * info_.format.block_align();
  if (::fseeko(file_, static_cast<off_t>(info_.data_offset + at), SEEK_SET) != 0) {
    return std::unexpected(system_error("Cannot seek in WAV data"));
  }
  left_ = total_ - at;
  return {};
}

std::expected<Audio, std::string> read_file(const std::filesystem::path& path) {
  auto r = FileReader::open(path);
  if (!r) return std::unexpected(r.error());
  Audio audio{r->info().format, {}};
  std::vector<std::int16_t> piece(32768);
  for (;;) {
    auto n = r->read(piece);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Just the first *n: the last piece is often short, and the rest of the buffer holds older
    // samples.
    audio.samples.insert(audio.samples.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return audio;
}

}  // namespace wav
