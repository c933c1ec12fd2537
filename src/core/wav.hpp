#pragma once
// WAV files of the audio interchange format: RIFF, integer PCM, 16-bit samples, the plain 44-byte header.
// Writers put the header first with both length fields 0 and fill them in when they finish; readers walk
// the chunks, so a file with extra chunks (LIST, fact, …) before its data still reads.
//
//   wav::MemoryWriter w({.channels = 1, .rate = 16000});
//   w.write(samples_as_float);             // clamped, scaled by 32767, truncated toward zero
//   std::vector<std::uint8_t> bytes = w.finish();
//
//   auto f = wav::FileWriter::create(path, {.channels = 1, .rate = 16000});   // buffered, 64 KiB
//   f->write(int16_samples); f->finish();
//
//   auto audio = wav::read(bytes);          // header + all samples
//   auto r = wav::FileReader::open(path);   // header, then samples in pieces

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wav {

inline constexpr std::size_t HEADER_BYTES = 44;

struct Format {
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;  // the writers only write 16
  // Computed wide: a header's 16-bit and 32-bit fields hold them only when check() says so.
  std::uint32_t block_align() const { return std::uint32_t(channels) * (bits / 8u); }
  std::uint64_t byte_rate() const { return std::uint64_t(rate) * block_align(); }
  bool operator==(const Format&) const = default;
};

// Refuses a format a header cannot describe: no channels, a frame (block align) over 65535 bytes
// (32768 channels of 16-bit samples and up) or a byte rate over 32 bits.
std::expected<void, std::string> check(const Format& format);

// ---- sample conversions ---------------------------------------------------------------------------

// Float to 16-bit: clamped to [-1, 1] (NaN becomes 0), times 32767, truncated toward zero; so 1.0 is
// 32767, -1.0 is -32767 (never -32768) and 0.5 is 16383.
inline std::int16_t to_i16(float sample) {
  if (sample != sample) return 0;  // NaN
  sample = sample < -1.0f ? -1.0f : sample > 1.0f ? 1.0f : sample;
  return static_cast<std::int16_t>(sample * 32767.0f);  // the conversion truncates toward zero
}
// Integer samples to float in [-1, 1): s / 32768, and (s - 32768) / 32768 for unsigned ones.
inline float from_i16(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
inline float from_u16(std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; }

// ---- header ---------------------------------------------------------------------------------------

// The 44-byte header for data_bytes bytes of samples (RIFF length = 36 + data_bytes); for a format that
// passes check().
std::array<std::uint8_t, HEADER_BYTES> header(const Format& format, std::uint32_t data_bytes);

struct Info {
  Format format;
  std::uint64_t data_offset = 0;  // where the samples begin
  std::uint32_t data_bytes = 0;   // as the data chunk declares it
  bool finished = true;           // false when both length fields are 0: a writer that never finished
};

// Reads a header from the start of a file: "RIFF", "WAVE", a "fmt " chunk of integer PCM, then the
// "data" chunk (other chunks in between are skipped). The format must pass check(). Errors describe what
// is wrong.
std::expected<Info, std::string> parse_header(std::span<const std::uint8_t> bytes);

// The format the header of an integer-PCM WAV file declares, whatever its sample size (which the
// readers refuse but 16), or nothing when the file has no such header: for naming a wrong format.
std::optional<Format> declared_format(const std::filesystem::path& path);

// ---- writing --------------------------------------------------------------------------------------

// A WAV in memory, 16-bit samples. Reserve room for the samples to come to avoid regrowth.
class MemoryWriter {
 public:
  explicit MemoryWriter(Format format, std::size_t reserve_samples = 0);
  void write(std::span<const float> samples);
  void write(std::span<const std::int16_t> samples);
  std::uint64_t samples_written() const { return (bytes_.size() - HEADER_BYTES) / 2; }
  // Completes the length fields and hands the bytes over; the writer is empty afterwards.
  std::vector<std::uint8_t> finish();

 private:
  Format format_;
  std::vector<std::uint8_t> bytes_;
};

// A WAV file written through a buffer; the file is created (or truncated) by create().
class FileWriter {
 public:
  static std::expected<FileWriter, std::string> create(const std::filesystem::path& path, Format format,
                                                       std::size_t buffer_bytes = 65536);
  FileWriter(FileWriter&&) noexcept;
  FileWriter& operator=(FileWriter&&) noexcept;
  ~FileWriter();  // closes without completing the header when finish() was not called

  std::expected<void, std::string> write(std::span<const std::int16_t> samples);
  std::expected<void, std::string> write(std::span<const float> samples);
  // Flushes, writes the final lengths into the header and closes the file.
  std::expected<void, std::string> finish();
  std::uint64_t samples_written() const { return data_bytes_ / 2; }
  // The samples that have reached the file, where another reader of it finds them; the rest wait in the
  // writer's buffer (up to buffer_bytes).
  std::uint64_t samples_flushed() const { return (data_bytes_ - used_) / 2; }
  const Format& format() const { return format_; }

 private:
  FileWriter() = default;
  std::expected<void, std::string> flush();
  std::FILE* file_ = nullptr;
  Format format_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::uint64_t data_bytes_ = 0;
};

// ---- reading --------------------------------------------------------------------------------------

struct Audio {
  Format format;
  std::vector<std::int16_t> samples;  // interleaved
};

// A whole WAV in memory. A data chunk longer than the bytes that follow (a file that was cut) is read as
// far as the bytes go; so is the data of a file whose writer never finished. A trailing odd byte is
// dropped, and so is a partial frame.
std::expected<Audio, std::string> read(std::span<const std::uint8_t> bytes);

// A WAV file read in pieces.
class FileReader {
 public:
  static std::expected<FileReader, std::string> open(const std::filesystem::path& path);
  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  ~FileReader();

  const Info& info() const { return info_; }
  // Fills up to out.size() samples; answers how many (0 at the end of the data).
  std::expected<std::size_t, std::string> read(std::span<std::int16_t> out);
  // Frames the file holds (as far as its bytes go), and a move of the reading place to a frame (past the
  // end: at the end).
  std::uint64_t frames() const { return total_ / info_.format.block_align(); }
  std::expected<void, std::string> seek(std::uint64_t frame);

 private:
  FileReader() = default;
  std::FILE* file_ = nullptr;
  Info info_;
  std::uint64_t left_ = 0;   // data bytes not yet read
  std::uint64_t total_ = 0;  // data bytes readable from the start
};

std::expected<Audio, std::string> read_file(const std::filesystem::path& path);

}  // namespace wav
