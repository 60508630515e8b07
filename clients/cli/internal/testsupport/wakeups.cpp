/*
 * Gets the count by scanning the calling thread's procfs status file for one labelled line, so
 * each call sees the current number.
 */
#include "testsupport/wakeups.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace kavro::testsupport {

int64_t VoluntarySwitches() {
  std::ifstream in("/proc/thread-self/status");
  constexpr std::string_view kKey = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kKey)) return std::atoll(line.c_str() + kKey.size());
  }
  return -1;
}

}  // namespace kavro::testsupport
