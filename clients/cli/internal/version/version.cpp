/*
 * Describes the running build from values fixed at compile time, as one line of text or as JSON,
 * and embeds the same release in the executable as a stamp. Get fills an Info from the constants
 * and the compiler's macros, and String and ToJSON only format that Info. The release constant
 * feeds both Get and the stamp, so the two cannot disagree.
 */
#include "version/version.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "version/stamp.h"

#ifndef KAVRO_COMMIT
#define KAVRO_COMMIT ""
#endif

namespace kavro::version {

namespace {

constexpr char kVersion[] = "0.2.0";

// Clang is tested first because it defines __GNUC__ as well.
constexpr const char* Toolchain() {
#if defined(__clang__)
  return "clang" __clang_version__;
#elif defined(__GNUC__)
  return "g++" __VERSION__;
#else
  return "c++";
#endif
}

constexpr const char* TargetOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

constexpr const char* TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

// The values are matched to the fields of Info by position. All are strings, so a swapped pair
// would still compile.
Info Get() { return Info{"kavro", kVersion, KAVRO_COMMIT, Toolchain(), TargetOS(), TargetArch()}; }

std::string Info::String() const {
  std::string line = binary + " " + version;
  if (!commit.empty()) line += " (" + commit + ")";
  line += " " + go + " " + os + "/" + arch;
  return line;
}

base::json::Value Info::ToJSON() const {
  base::json::Value j = base::json::Value::object();
  j["binary"] = binary;
  j["version"] = version;
  if (!commit.empty()) j["commit"] = commit;
  j["go"] = go;
  j["os"] = os;
  j["arch"] = arch;
  return j;
}

}  // namespace kavro::version

// The build stamp (stamp.h), kept by the compiler and the linker although nothing in the program
// reads it: other copies of the program read it from this file.
namespace kavro::version {
namespace {

// Each literal's own terminator is dropped and one zero byte is left at the end: sizes 20 + 18 + 2
// + 6 give 46, minus 4, plus 1, so 43 bytes.
template <size_t... N>
constexpr auto StampBytes(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  size_t at = 0;
  ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
  return out;
}

// "used" stops the compiler from dropping the unreferenced array, and "retain" stops the linker
// from collecting its section.
[[gnu::used, gnu::retain]] constexpr auto kBuildStamp =
    StampBytes(kStampMagic, kModule, "\n", kVersion);

}  // namespace
}  // namespace kavro::version
