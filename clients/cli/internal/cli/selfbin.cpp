/*
 * Asks the system where the running executable is, through dyld on Apple platforms and through the
 * /proc/self/exe link elsewhere, and turns a failure into an empty string.
 */
#include "cli/selfbin.h"

#include "base/path.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#endif

namespace kavro::cli {

#if defined(__APPLE__)
std::string SelfBin() {
  uint32_t size = 0;
  // With no buffer and size 0 this call only stores the needed length, ending NUL included, in
  // size.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  // Drops the NUL and whatever follows it, which would otherwise stay part of the path.
  buf.resize(std::strlen(buf.c_str()));
  base::Result<std::string> abs = base::path::Abs(buf);
  return abs ? *abs : "";
}
#else
std::string SelfBin() {
  base::Result<std::string> exe = base::path::EvalSymlinks("/proc/self/exe");
  return exe ? *exe : "";
}
#endif

}  // namespace kavro::cli
