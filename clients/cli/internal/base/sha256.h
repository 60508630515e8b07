// SHA-256 digests and HMAC-SHA256 signatures (OpenSSL), with a constant-time comparison for
// checking signatures.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::base {

// The SHA-256 digest of data: 32 raw bytes, or 64 lower-case hexadecimal characters.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// A streaming SHA-256: Update any number of times, then one Final.
class Sha256Hasher {
 public:
  Sha256Hasher();
  void Update(std::string_view data);
  // The 32 raw digest bytes; the hasher must not be used afterwards.
  std::string Final();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

struct FileDigest {
  std::string hex;   // lower-case hexadecimal
  int64_t size = 0;  // bytes read
};

// Sha256File hashes a regular file's content as a stream (OpenRegular: a FIFO or device is
// refused, never waited on); fails with the open or read error.
Result<FileDigest> Sha256File(std::string_view path);

// HmacSha256 signs data under key: 32 raw bytes, or their lower-case hexadecimal form.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// ConstantTimeEqual compares two texts in a time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// HexLower writes bytes as lower-case hexadecimal.
std::string HexLower(std::string_view bytes);
// ParseHex reads hexadecimal of either letter case back into bytes; none for an odd length or a
// character that is no hexadecimal digit.
std::optional<std::string> ParseHex(std::string_view hex);

}  // namespace kavro::base
