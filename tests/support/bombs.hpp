#pragma once
// Compressed answers that unpack to far more than they weigh on the wire: what a hostile peer sends to a
// client that counts only what arrives.

#include <brotli/encode.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

// `size` zeros (64 MB: about 64 KB of gzip) in a gzip wrapper.
inline std::string gzip_bomb(std::size_t size = 64u << 20) {
  const std::string zeros(size, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);  // 16: a gzip wrapper
  std::string out(deflateBound(&z, zeros.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `size` zeros (64 MB: a few hundred bytes) in brotli.
inline std::string brotli_bomb(std::size_t size = 64u << 20) {
  const std::string zeros(size, '\0');
  std::string out(BrotliEncoderMaxCompressedSize(zeros.size()), '\0');
  std::size_t out_size = out.size();
  BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, zeros.size(),
                        reinterpret_cast<const uint8_t*>(zeros.data()), &out_size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(out_size);
  return out;
}

}  // namespace testing_support
