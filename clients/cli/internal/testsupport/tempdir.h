// A temporary folder for a test's fixture, removed with everything in it when the owner dies.
#pragma once

#include <string>
#include <string_view>

namespace kavro::testsupport {

class TempDir {
 public:
  // Makes the folder in TMPDIR (else /tmp); throws, naming that folder, when it cannot.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` inside the folder.
  std::string Join(std::string_view rel) const;
  // Writes `content` to `rel`, creating its folders; returns the full path.
  std::string Write(std::string_view rel, std::string_view content) const;
  // The content of `rel`; empty when it cannot be read.
  std::string Read(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace kavro::testsupport
