// Reading a streamed body line by line, with a bound on the length of a line.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace kavro::httpc {

// A line longer than the reader's limit.
inline constexpr base::Kind kLineTooLong{"line too long"};

// Fills up to size bytes of buf and returns how many; 0 at the end.
using ByteSource = std::function<base::Result<size_t>(char* buf, size_t size)>;

class LineReader {
 public:
  LineReader(ByteSource source, size_t max_line) : source_(std::move(source)), max_(max_line) {}

  // Next returns the next line without its "\n" and a "\r" before it; a last line without "\n"
  // counts too. Returns nothing at the end; a line longer than the limit fails with kLineTooLong
  // and ends the reading; a failure of the source is returned as it is.
  base::Result<std::optional<std::string>> Next();

 private:
  ByteSource source_;
  size_t max_;
  std::string buf_;  // bytes read and not yet returned, from at_ on
  size_t at_ = 0;
  bool end_ = false;
};

}  // namespace kavro::httpc
