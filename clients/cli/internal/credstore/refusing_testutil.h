// A file store for tests that refuses to save while told to, as a full disk would: reads and
// deletes pass through.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "credstore/credstore.h"

namespace kavro::credstore {

class RefusingStore : public FileStore {
 public:
  // While *refuse holds, Set fails with "<path>: no space left on device".
  RefusingStore(std::string path, std::shared_ptr<const std::atomic<bool>> refuse)
      : FileStore(std::move(path)), refuse_(std::move(refuse)) {}

  base::Status Set(const std::string& account, const std::string& secret) override;

 private:
  std::shared_ptr<const std::atomic<bool>> refuse_;
};

}  // namespace kavro::credstore
