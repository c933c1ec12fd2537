// WAV bytes as a file on disk, read the way the analysis and the meeting mix read tracks: the declared
// format, then wav::FileReader (open, reads in pieces, seeks). What the file reader hands out is exactly
// what the whole-buffer reader makes of the same bytes: the same format, the same samples, and after a
// seek to a frame the samples from that frame on.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include "core/wav.hpp"

namespace {

std::filesystem::path file() {
  static const auto path = std::filesystem::temp_directory_path() / ("zdv-wav-fuzz-" + std::to_string(::getpid()) + ".wav");
  return path;
}

void remove_file() {
  std::error_code ec;
  std::filesystem::remove(file(), ec);
}

std::vector<std::int16_t> read_rest(wav::FileReader& r, std::size_t piece) {
  std::vector<std::int16_t> out, buf(piece);
  for (;;) {
    auto n = r.read(buf);
    if (!n) std::abort();  // a file that opened reads to its end
    if (*n == 0) return out;
    if (*n > piece) std::abort();
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)file();  // made before the exit handler, so destroyed after it
  std::atexit(remove_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::FILE* f = std::fopen(file().c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  const std::span<const std::uint8_t> bytes(data, size);
  auto whole = wav::read(bytes);
  auto declared = wav::declared_format(file());
  auto reader = wav::FileReader::open(file());
  if (reader.has_value() != whole.has_value()) std::abort();
  if (whole && (!declared || *declared != whole->format)) std::abort();
  if (!reader) return 0;
  if (reader->info().format != whole->format) std::abort();

  const std::uint32_t channels = whole->format.channels;
  const std::uint64_t frames = reader->frames();
  if (frames * channels != whole->samples.size()) std::abort();
  // pieces of any size, including one that ends inside a frame
  const std::size_t piece = 1 + (size ? data[size - 1] % 7 : 0);
  if (read_rest(*reader, piece) != whole->samples) std::abort();
  for (std::uint64_t frame : {frames / 2, std::uint64_t{0}, frames, frames + 1, frames / 3}) {
    if (!reader->seek(frame)) std::abort();
    const std::size_t from = static_cast<std::size_t>(std::min(frame, frames) * channels);
    const std::vector<std::int16_t> expected(whole->samples.begin() + static_cast<std::ptrdiff_t>(from), whole->samples.end());
    if (read_rest(*reader, 4096) != expected) std::abort();
  }
  return 0;
}
