#pragma once
// Hashes and random tokens, on libsodium (the updater's signature check needs it anyway), so that the
// start of the program links no TLS library: OpenSSL is loaded with the network library on first use.

#include <cstddef>
#include <string>
#include <string_view>

namespace crypto {

// SHA-256 of the bytes: 32 raw bytes.
std::string sha256(std::string_view bytes);

// `n` bytes from the system's random generator, in base64url without padding.
std::string random_base64url(std::size_t n);

}  // namespace crypto
