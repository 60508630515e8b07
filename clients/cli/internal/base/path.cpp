/*
 * Works on slash-separated paths in two ways: by their text alone, and by asking the system where
 * links lead. Clean is the base of both, as joining, relative paths and the resolved results end
 * in its normal form. EvalSymlinks needs the whole path to exist; Physical and ResolveExisting
 * call it on ever shorter leading parts until one resolves, then join back what they cut. Inside
 * resolves both of its paths that way before comparing them as text.
 */
#include "base/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kavro::base::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t dotdot_floor = 0;  // leading ".." elements of a relative path that must stay
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements above the floor can be cancelled. In "../a/.." the first ".." sets the floor
      // to 1, "a" makes the size 2, and the last ".." removes "a" but could not remove the first
      // "..". In a rooted path the floor stays 0 and a surplus ".." is dropped.
      if (out.size() > dotdot_floor) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        dotdot_floor = out.size();
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result.append(out[k]);
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinAll(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::string cwd(256, '\0');
  // ERANGE means the buffer was too small, so it doubles until the path fits; other errors end the
  // call.
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Errno("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return Join(cwd, p);
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = Clean(base_path);
  std::string target = Clean(target_path);
  if (base == target) return std::string(".");
  // Left as ".", base would count as an element to climb out of, and "a" would come out as "../a".
  if (base == ".") base.clear();
  if (IsAbs(base) != IsAbs(target)) {
    return Fail("Rel: can't make " + std::string(target_path) + " relative to " +
                std::string(base_path));
  }
  // Walk the common leading elements.
  const size_t bl = base.size(), tl = target.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    // Whole elements are compared, so "/sb" and "/sbx" share only the root. The loop ends because
    // equal paths have returned above: a difference must turn up at some element.
    if (std::string_view(target).substr(t0, ti - t0) !=
        std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the folder that ".." climbed out of is unknown, so no path back down can be
  // written.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Fail("Rel: can't make " + std::string(target_path) + " relative to " +
                std::string(base_path));
  }
  if (b0 != bl) {
    // One ".." per remaining element of base, then the rest of target.
    size_t seps = 0;
    // From "/a/b/c" to "/a" the rest of base is "b/c": one separator, so "../..", and nothing of
    // target is left to add.
    for (size_t k = b0; k < bl; ++k) seps += base[k] == '/';
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) out.append("/").append(std::string_view(target).substr(t0));
    return out;
  }
  return std::string(std::string_view(target).substr(t0));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash stays in the slice so that "/a" gives "/" and not an empty path, which Clean would
  // turn into ".".
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return Clean(dir);
}

Result<std::string> EvalSymlinks(std::string_view input) {
  std::string p(input);
  size_t root_len = IsAbs(p) ? 1 : 0;
  // dest holds the part already resolved, and p from end onwards is still to be walked. root_len
  // is 1 while dest is absolute and protects its leading "/".
  std::string dest = p.substr(0, root_len);
  int links = 0;
  size_t end = root_len;
  for (size_t start = root_len; start < p.size(); start = end) {
    while (start < p.size() && p[start] == '/') ++start;
    end = start;
    while (end < p.size() && p[end] != '/') ++end;
    if (end == start) break;
    std::string_view elem = std::string_view(p).substr(start, end - start);
    if (elem == ".") continue;
    if (elem == "..") {
      // Back up one element, unless there is none to drop or it is a ".." that had to stay.
      size_t r = std::string::npos;
      for (size_t k = dest.size(); k-- > root_len;) {
        if (dest[k] == '/') {
          r = k;
          break;
        }
      }
      // A lone first element is not dropped but gets "/.." after it: "a/.." leaves dest as "a/..",
      // which the final Clean folds to ".".
      if (r == std::string::npos || std::string_view(dest).substr(r + 1) == "..") {
        if (dest.size() > root_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(r);
      }
      continue;
    }
    if (dest.size() > root_len && dest.back() != '/') dest += '/';
    dest.append(elem);

    struct stat st;
    // lstat looks at the link itself, where stat would follow it and hide it.
    if (lstat(dest.c_str(), &st) != 0) return Fail(Errno("lstat", dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      // Anything after a plain file, even a lone trailing "/", is an error, as it is for the
      // system.
      if (!S_ISDIR(st.st_mode) && end < p.size()) return Fail(Errno("lstat", dest, ENOTDIR));
      continue;
    }
    // Bounds the walk when links form a cycle.
    if (++links > 255) return Fail("EvalSymlinks: too many links");
    Result<std::string> target = ReadLink(dest);
    if (!target) return Fail(std::move(target.error()));
    const std::string& link = *target;
    // The link's text takes the place of everything walked so far, and its own elements are then
    // walked too, since they may be links themselves.
    p = link + p.substr(end);
    if (IsAbs(link)) {
      dest = "/";
      root_len = 1;
      end = 1;
    } else {
      // A relative target starts from the folder that holds the link, so the link's own name is
      // cut from dest. For "/lnk" the slash found is the root, which stays.
      size_t r = dest.rfind('/');
      if (r == std::string::npos || r < root_len) {
        dest.resize(root_len);
      } else {
        dest.resize(r);
      }
      end = 0;
    }
  }
  return Clean(dest);
}

Result<std::string> ReadLink(std::string_view p) {
  const std::string path(p);
  std::string link(256, '\0');
  ssize_t n;
  // readlink cuts a long target short without an error, so a result that fills the buffer may be
  // incomplete and is read again into a larger one.
  while ((n = readlink(path.c_str(), link.data(), link.size())) >=
         static_cast<ssize_t>(link.size())) {
    link.resize(link.size() * 2);
  }
  if (n < 0) return Fail(Errno("readlink", path, errno));
  link.resize(static_cast<size_t>(n));
  return link;
}

namespace {

bool HasDotDot(std::string_view p) {
  // start may equal the size after a trailing "/"; substr then gives an empty element, which does
  // no harm.
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string Physical(std::string_view p) {
  if (!HasDotDot(p)) return Clean(p);
  // Cut whole elements off the end, never cleaning what is left: a ".." in it must be walked.
  std::string head(p);
  std::string rest;
  for (;;) {
    if (auto resolved = EvalSymlinks(head)) return Join(*resolved, rest);
    const size_t slash = head.find_last_of('/');
    // With no element left to cut, the lexical form is the answer.
    if (slash == std::string::npos || slash == 0) return Clean(p);
    rest = Join(std::string_view(head).substr(slash + 1), rest);
    head.resize(slash);
  }
}

std::string ResolveExisting(std::string_view p) {
  const std::string clean = Clean(p);
  std::string current = clean;
  std::string rest;
  for (;;) {
    if (auto resolved = EvalSymlinks(current)) return Join(*resolved, rest);
    // Dir maps "/" and "." to themselves, which is what stops the loop.
    std::string parent = Dir(current);
    if (parent == current) return clean;
    rest = Join(Base(current), rest);
    current = std::move(parent);
  }
}

std::optional<std::string> RelInside(std::string_view root, std::string_view p) {
  auto rel = Rel(root, p);
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return std::move(*rel);
}

bool Inside(std::string_view p, std::string_view root) {
  return RelInside(ResolveExisting(root), ResolveExisting(p)).has_value();
}

}  // namespace kavro::base::path
