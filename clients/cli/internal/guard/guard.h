// Protected folders as paths: expands, cleans and resolves configured folders and tells whether a
// path lies inside one of them. A Guard is built once and then only read, from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavro::guard {

// The payload of a refused write; its text is "<path> is inside the protected folder <root>
// (config.toml: protected_paths)".
struct Error {
  std::string path;
  std::string root;
};

// The kind of every error that carries a guard::Error.
inline constexpr base::Kind kProtected{"guard: protected"};

// MakeError builds the error of a write to path refused because of the folder (or text) root.
base::Error MakeError(std::string path, std::string root);

// IsProtected reports whether err is, or wraps, a guard::Error.
bool IsProtected(const base::Error& err);

// Expand replaces a leading "~" ("~" alone, "~/…" or "~\…") with home; with an empty home, or
// any other path, p comes back unchanged.
std::string Expand(std::string_view p, std::string_view home);

// Resolve gives the symlink-resolved form of the absolute path r. Only the part that exists can be
// resolved; the missing tail is joined back, so a file that is about to be created inside a
// linked folder resolves into the real folder. Anything that fails leaves r unchanged.
std::string Resolve(const std::string& r);

class Guard {
 public:
  // Protected returns the configured text of the first folder that contains path (compared
  // ignoring letter case, through the cleaned and the symlink-resolved forms of both sides);
  // none when no folder does, the path is empty or it cannot be made absolute.
  std::optional<std::string> Protected(std::string_view path) const;

  // Paths returns the configured texts of the usable folders, in order.
  std::vector<std::string> Paths() const;

  // Invalid returns the configured texts that are not absolute after expansion, untrimmed.
  const std::vector<std::string>& Invalid() const { return invalid_; }

 private:
  friend Guard New(const std::vector<std::string>& configured, std::string_view home);

  struct Entry {
    std::string raw;                 // the configured text
    std::vector<std::string> forms;  // cleaned absolute path, then its resolved form if different
  };
  std::vector<Entry> entries_;
  std::vector<std::string> invalid_;
};

// New compiles configured folders; each is trimmed and expanded against home, and one that is
// then empty or not absolute goes to Invalid.
Guard New(const std::vector<std::string>& configured, std::string_view home);

}  // namespace kavro::guard
