// Work that must happen when a scope ends, however it ends: by a return or by an exception.
#pragma once

#include <utility>

namespace kavro::base {

// Defer runs fn when it goes out of scope.
template <class Fn>
class [[nodiscard]] Defer {
 public:
  explicit Defer(Fn fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  Fn fn_;
};

}  // namespace kavro::base
