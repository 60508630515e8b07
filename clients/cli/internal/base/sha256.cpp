/*
 * Computes SHA-256 digests and HMACs through OpenSSL and converts bytes to and from hexadecimal.
 * The one-shot and file digests both run through Sha256Hasher, which owns its context and takes
 * data in pieces before one Final. The functions that give hexadecimal pass the raw result to
 * HexLower.
 */
#include "base/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <stdexcept>

#include "base/fd.h"
#include "base/strings.h"

namespace kavro::base {

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative table indexes.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::optional<std::string> ParseHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]);
    const int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "7f" gives 7 << 4 | 15, which is 127.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

void Sha256Hasher::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  // Allocation failure of a digest context is out of memory; nothing sensible can continue.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Sha256Hasher::Final() {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

std::string Sha256(std::string_view data) {
  Sha256Hasher h;
  h.Update(data);
  return h.Final();
}

std::string Sha256Hex(std::string_view data) { return HexLower(Sha256(data)); }

Result<FileDigest> Sha256File(std::string_view path) {
  auto file = OpenRegular(path);
  if (!file) return Fail(file.error());
  Sha256Hasher h;
  FileDigest d;
  // Memory use stays at one 64 KiB buffer whatever the file's size.
  char buf[64 * 1024];
  while (true) {
    ssize_t n = RetryEintr([&] { return ::read(file->fd.get(), buf, sizeof buf); });
    if (n < 0) return Fail(Errno("read", path, errno));
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    // Counts the bytes actually hashed, so size and digest describe the same content even if the
    // file changes meanwhile.
    d.size += n;
  }
  d.hex = HexLower(h.Final());
  return d;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // Room for the largest digest OpenSSL has; the resize below cuts it to the length HMAC reports.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexLower(HmacSha256(key, data));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length for both sides, so unequal sizes must return before it.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kavro::base
