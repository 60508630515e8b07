// Word of changes to one file or folder, made by any process of the machine, through inotify: a
// thread waits on them instead of looking again and again, and so costs no wake-up while nothing
// changes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"

namespace kavro::base {

class FileWatch {
 public:
  // What a watch reports.
  enum class Change {
    kTouched,  // attributes changed: of the file, or of a file in the watched folder
    kWritten,  // the file's content was written
  };

  // Open makes the inotify instance for `path`; nothing is watched yet.
  static Result<FileWatch> Open(std::string path, Change change);

  FileWatch(FileWatch&& other) noexcept;
  FileWatch& operator=(FileWatch&&) = delete;

  // Watch starts watching the path when it is not watched; whether it is watched now. A path that
  // does not exist is not watched.
  bool Watch();

  // Run calls on_change after every change of the kind, and when the path goes away (its watch
  // ends then), until cancel ends. While the path is not watched, it tries to watch it again
  // every `rewatch`, and calls on_change once it is: what changed meanwhile went unseen.
  void Run(const Cancel& cancel, const std::function<void()>& on_change,
           std::chrono::milliseconds rewatch);

 private:
  FileWatch(std::string path, uint32_t events, UniqueFd inotify)
      : path_(std::move(path)), events_(events), inotify_(std::move(inotify)) {}
  // Reads the pending events; whether one of them is a change or the end of the watch.
  bool ReadEvents();

  std::string path_;
  uint32_t events_;
  UniqueFd inotify_;
  // The watch descriptor; -1 while the path is not watched. Set by Watch, cleared by Run.
  std::atomic<int> wd_{-1};
};

}  // namespace kavro::base
