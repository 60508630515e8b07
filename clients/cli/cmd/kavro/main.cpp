// The program's entry point. For now it answers only `kavro version`.
#include <cstdio>
#include <string_view>

#include "version/version.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("kavro: no command\n", stderr);
    return 1;
  }
  std::string_view command = argv[1];
  if (command == "version") {
    std::string line = kavro::version::Get().String();
    std::printf("%s\n", line.c_str());
    return 0;
  }
  std::fprintf(stderr, "kavro: unknown command \"%s\"\n", argv[1]);
  return 1;
}
