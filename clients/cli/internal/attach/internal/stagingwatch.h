// Word of attachments staged by any process of the home folder: staging touches the staged file
// once its record is stored, and the watch sees the touch through inotify, so that the uploader
// need not look at the replica while nothing is staged.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"

namespace kavro::attach::internal {

class StagingWatch {
 public:
  // Open makes the inotify instance for `folder` (the outbox folder); nothing is watched yet.
  static base::Result<StagingWatch> Open(std::string folder);

  StagingWatch(StagingWatch&& other) noexcept;
  StagingWatch& operator=(StagingWatch&&) = delete;

  // Watch starts watching the folder when it is not watched; whether it is watched now. A folder
  // that does not exist (removed with the attachment files) is not watched.
  bool Watch();

  // Run calls on_staged after every touch in the folder, and when the folder goes away (its watch
  // ends then), until cancel ends.
  void Run(const base::Cancel& cancel, const std::function<void()>& on_staged);

 private:
  StagingWatch(std::string folder, base::UniqueFd inotify)
      : folder_(std::move(folder)), inotify_(std::move(inotify)) {}
  // Reads the pending events; whether one of them is a touch or the end of the watch.
  bool ReadEvents();

  std::string folder_;
  base::UniqueFd inotify_;
  // The watch descriptor; -1 while the folder is not watched. Set by Watch, cleared by Run.
  std::atomic<int> wd_{-1};
};

}  // namespace kavro::attach::internal
