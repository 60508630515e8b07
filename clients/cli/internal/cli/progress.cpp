#include "cli/progress.h"

#include <ostream>

#include "base/cancel.h"

namespace kavro::cli {
namespace {

constexpr std::chrono::milliseconds kRedraw{250};

}  // namespace

ProgressLine::ProgressLine(std::ostream& err, bool terminal, Render render)
    : err_(err), render_(std::move(render)), start_(std::chrono::steady_clock::now()) {
  if (!terminal) return;
  drawer_ = std::thread([this] {
    const base::Cancel never;
    do {
      Draw();
    } while (!stop_.Wait(never, base::Clock::now() + kRedraw));
  });
}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Finish() {
  if (!drawer_.joinable()) return;
  stop_.Notify();
  drawer_.join();
  Draw();
  err_ << "\n" << std::flush;
}

void ProgressLine::Draw() {
  // Back to the line's start, the text, then whatever a longer earlier text left is cleared.
  err_ << "\r" << render_(std::chrono::steady_clock::now() - start_) << "\x1b[K" << std::flush;
}

}  // namespace kavro::cli
