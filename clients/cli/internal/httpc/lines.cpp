/*
 * Cuts lines from a buffer refilled in chunks of up to 64 KiB, calling the source only when no
 * buffered line can be returned.
 */
#include "httpc/lines.h"

#include <algorithm>

namespace kavro::httpc {

base::Result<std::optional<std::string>> LineReader::Next() {
  size_t scanned = at_;
  while (true) {
    const size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos && nl - at_ <= max_) {
      std::string line = buf_.substr(at_, nl - at_);
      at_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // The limit counts a "\r" too: with max_ 4, "abcd\n" passes but "abcd\r\n" fails.
    if (buf_.size() - at_ > max_) {
      end_ = true;
      buf_.clear();
      at_ = 0;
      return base::Fail(kLineTooLong, "line longer than " + std::to_string(max_) + " bytes");
    }
    if (end_) {
      if (at_ == buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(at_);
      at_ = buf_.size();
      if (line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (at_ > 0 && at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
    } else if (at_ > 64 * 1024 && at_ * 2 > buf_.size()) {
      // The unread tail is shorter than the consumed part here, so the move copies less than it
      // drops.
      buf_.erase(0, at_);
      at_ = 0;
    }
    // No newline lies before this point, so the next search covers just the new bytes.
    scanned = buf_.size();
    char chunk[64 * 1024];
    auto n = source_(chunk, sizeof chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      end_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

}  // namespace kavro::httpc
