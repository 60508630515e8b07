/*
 * Builds error values and searches the trees they form. Wrapping moves the old error into a shared
 * constant cause, joining moves errors into a member list, and Is walks both recursively while
 * ErrnoOf follows causes alone.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace kavro::base {

Error Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message.size());
  text.append(context).append(": ").append(cause.message);
  return WrapAs(std::move(text), std::move(cause));
}

Error WrapAs(std::string text, Error cause) {
  Error e(std::move(text));
  // Must be read before the next line moves cause away; the copy lets ErrnoOf answer from the
  // outermost error.
  e.sys_errno = cause.sys_errno;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string StrError(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Errno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(StrError(err));
  Error e(std::move(text));
  e.sys_errno = err;
  return e;
}

Error Join(std::vector<Error> errors) {
  Error e;
  for (Error& member : errors) {
    // An error with a kind but no text is kept, so Is can still find it.
    if (member.message.empty() && !member.kind) continue;
    // Testing joined as well keeps the separator after a textless first member: "" and "x" give
    // "\nx".
    if (!e.message.empty() || !e.joined.empty()) e.message.append("\n");
    e.message.append(member.message);
    e.joined.push_back(std::move(member));
  }
  return e;
}

bool Is(const Error& err, const Kind& kind) {
  if (err.kind == &kind) return true;
  if (err.cause && Is(*err.cause, kind)) return true;
  for (const Error& member : err.joined) {
    if (Is(member, kind)) return true;
  }
  return false;
}

int ErrnoOf(const Error& err) {
  if (err.sys_errno != 0) return err.sys_errno;
  if (err.cause) return ErrnoOf(*err.cause);
  return 0;
}

}  // namespace kavro::base
