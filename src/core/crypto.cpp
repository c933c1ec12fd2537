/*
 * Turns bytes into a binary digest with one libsodium call, and random bytes into URL-ready text
 * by encoding them and then rewriting the result in place.
 */
#include "core/crypto.hpp"

#include <sodium.h>

#include "core/text.hpp"

namespace crypto {

std::string sha256(std::string_view bytes) {
  std::string md(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(md.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return md;
}

std::string random_base64url(std::size_t n) {
  static const int ready = sodium_init();  // once; it picks the generator up front
  (void)ready;
  std::string raw(n, '\0');
  randombytes_buf(raw.data(), n);
  std::string out;
  // Sixteen bytes encode to 24 characters, two of them padding, so 22 remain; n of 0 gives an
  // empty string.
  text::append_base64(out, raw);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace crypto
