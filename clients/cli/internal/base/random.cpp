/*
 * Fills a string of the asked length in place from OpenSSL's generator; a length of zero skips the
 * call.
 */
#include "base/random.h"

#include <openssl/rand.h>

namespace kavro::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("the secure random source failed");
  }
  return out;
}

}  // namespace kavro::base
