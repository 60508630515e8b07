#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("kavro: no command\n", stderr);
  return 1;
}
