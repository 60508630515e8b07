// A line of standard error that long work keeps up to date while a person watches a terminal.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <thread>

#include "base/wake.h"

namespace kavro::cli {

class ProgressLine {
 public:
  // The line's text after `elapsed` of work; called from the line's own thread.
  using Render = std::function<std::string(std::chrono::steady_clock::duration elapsed)>;

  // With `terminal` set, starts a thread that redraws the line on `err` every quarter second;
  // otherwise draws nothing ever, so that a log or a pipe never receives the redraws.
  ProgressLine(std::ostream& err, bool terminal, Render render);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();

  // Stops the redraws, draws the line a last time and ends it with a line break, so that what is
  // printed next starts on a line of its own. Later calls do nothing.
  void Finish();

 private:
  void Draw();

  std::ostream& err_;
  Render render_;
  const std::chrono::steady_clock::time_point start_;
  base::Wake stop_;
  std::thread drawer_;  // joined by Finish; not started without a terminal
};

}  // namespace kavro::cli
