// kavro_notegen <folder> <count>: writes a memory folder of generated notes and its MEMORY.md,
// for the benchmark script's measures of whole commands.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/notegen.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kavro_notegen <folder> <count>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const int count = std::atoi(argv[2]);
  std::filesystem::create_directories(folder);
  const kavro::testsupport::NoteGenerator gen;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream out(folder / name, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
  };
  for (int i = 0; i < count; ++i) {
    const kavro::testsupport::GeneratedNote note = gen.Note(i);
    if (!write(note.slug + ".md", note.File())) return 1;
  }
  return write("MEMORY.md", gen.Index(count)) ? 0 : 1;
}
