/*
 * Gives a test a folder of its own under the system's temporary folder, with files written and
 * read by relative path, and removes it with the object.
 */
#include "testsupport/tempdir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/error.h"

namespace kavro::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const fs::path parent = fs::temp_directory_path();
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
  std::string tmpl = (parent / "kavro-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    throw std::runtime_error(
        base::Errno("make a temporary folder in", parent.string(), errno).message);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code the removal does not throw on a file system error, which would end the
  // process from a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  std::string full = Join(rel);
  fs::create_directories(fs::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  return full;
}

// A file that cannot be opened reads as "", just like an empty one.
std::string TempDir::Read(std::string_view rel) const {
  std::ifstream in(Join(rel), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kavro::testsupport
