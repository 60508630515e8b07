/*
 * Finds the program that tests start, from the environment or by climbing from the running
 * executable's folder.
 */
#include "testsupport/program.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/path.h"

namespace kavro::testsupport {

std::string KavroProgram() {
  if (const char* env = std::getenv("KAVRO_BINARY"); env && *env) return env;
  auto self = base::path::EvalSymlinks("/proc/self/exe");
  if (!self) return "";
  // For /b/x/test the candidates are /b/x/kavro, then /b/kavro; the root is not searched.
  for (std::string dir = base::path::Dir(*self); dir != "/"; dir = base::path::Dir(dir)) {
    std::string candidate = base::path::Join(dir, "kavro");
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      return candidate;
    }
  }
  return "";
}

}  // namespace kavro::testsupport
