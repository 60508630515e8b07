// Errors as values: every fallible operation returns Result<T>.
//
// An Error carries the full message ("open cache: no such file or directory"), an optional kind
// that callers test with Is(), an optional typed payload read with As<T>(), the system errno, the
// wrapped cause and, for joined errors, their members.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A result nobody looks at is an error nobody sees: every tl::expected, and so every Result, is
// nodiscard. The attribute takes effect only on the declaration that precedes the library's
// definition, so this header is the one place that includes the library; a deliberate drop is
// spelled (void).
namespace tl {
template <class T, class E>
class [[nodiscard]] expected;
}  // namespace tl
#include <tl/expected.hpp>

namespace kavro::base {

// The identity of an error kind that callers inspect. Each kind is one object with static
// storage; kinds compare by address, never by text.
class Kind {
 public:
  constexpr explicit Kind(std::string_view name) : name_(name) {}
  Kind(const Kind&) = delete;
  Kind& operator=(const Kind&) = delete;
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

struct Error {
  std::string message;
  const Kind* kind = nullptr;
  std::any payload;
  int sys_errno = 0;
  std::shared_ptr<const Error> cause;
  std::vector<Error> joined;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(const Kind& k, std::string msg) : message(std::move(msg)), kind(&k) {}

  const std::string& what() const { return message; }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(const Kind& kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}

// Wrap returns an error whose text is "context: cause" and whose cause is `cause`, so that Is()
// and As() still find what the cause carries.
Error Wrap(std::string_view context, Error cause);

// WrapFormat returns an error whose text is `text` (already formatted, the cause's message placed
// where the caller wants it) and whose cause is `cause`.
Error WrapAs(std::string text, Error cause);

// Errno builds the system error text "op path: no such file or directory" (the path and its blank
// are left out when path is empty), keeping the errno.
Error Errno(std::string_view op, std::string_view path, int err);

// StrError is the system's text for an errno with its first letter in lower case.
std::string StrError(int err);

// Join returns one error that holds every non-empty member; its text is the members' texts
// separated by "\n".
Error Join(std::vector<Error> errors);

// Is reports whether err, its causes or any joined member has the kind.
bool Is(const Error& err, const Kind& kind);

// ErrnoOf returns the first errno found along the cause chain, or 0.
int ErrnoOf(const Error& err);

// As returns the first payload of type T along the cause chain and joined members, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.payload)) return p;
  if (err.cause) {
    if (const T* p = As<T>(*err.cause)) return p;
  }
  for (const Error& member : err.joined) {
    if (const T* p = As<T>(member)) return p;
  }
  return nullptr;
}

// WithPayload attaches a typed payload to a new error.
template <class T>
Error WithPayload(std::string message, T payload, const Kind* kind = nullptr) {
  Error e(std::move(message));
  e.kind = kind;
  e.payload = std::move(payload);
  return e;
}

}  // namespace kavro::base
