#include "udiff/udiff.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace kavro::udiff {

namespace {

constexpr size_t kContext = 3;
// Changes separated by more unchanged lines than this start a new hunk.
constexpr size_t kMaxGap = 2 * kContext;
// Above this many cells the alignment table (32-bit counters, about 16 MB) is not built.
constexpr uint64_t kMaxTableCells = 4'000'000;

struct Op {
  char kind;  // ' ' in both texts, '-' only in the old one, '+' only in the new one
  std::string_view text;
};

// Split cuts a text after every "\n"; the last line keeps no newline when the text has none.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Lcs appends the edit script of a to b along a longest common subsequence, deletions first
// where two alignments are equally long.
void Lcs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
         std::vector<Op>& ops) {
  const size_t n = a.size();
  const size_t m = b.size();
  const size_t width = m + 1;
  std::vector<int32_t> table((n + 1) * width, 0);
  auto cell = [&](size_t i, size_t j) -> int32_t& { return table[i * width + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      cell(i, j) = a[i] == b[j] ? cell(i + 1, j + 1) + 1 : std::max(cell(i + 1, j), cell(i, j + 1));
    }
  }
  size_t i = 0;
  size_t j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      ops.push_back({' ', a[i]});
      ++i;
      ++j;
    } else if (cell(i, j + 1) > cell(i + 1, j)) {
      ops.push_back({'+', b[j++]});
    } else {
      ops.push_back({'-', a[i++]});
    }
  }
  for (; i < n; ++i) ops.push_back({'-', a[i]});
  for (; j < m; ++j) ops.push_back({'+', b[j]});
}

std::vector<Op> DiffLines(const std::vector<std::string_view>& a,
                          const std::vector<std::string_view>& b) {
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }

  std::vector<Op> ops;
  for (size_t i = 0; i < prefix; ++i) ops.push_back({' ', a[i]});
  std::vector<std::string_view> mid_a(a.begin() + prefix, a.end() - suffix);
  std::vector<std::string_view> mid_b(b.begin() + prefix, b.end() - suffix);
  if (static_cast<uint64_t>(mid_a.size()) * mid_b.size() <= kMaxTableCells) {
    Lcs(mid_a, mid_b, ops);
  } else {
    for (std::string_view line : mid_a) ops.push_back({'-', line});
    for (std::string_view line : mid_b) ops.push_back({'+', line});
  }
  for (size_t i = a.size() - suffix; i < a.size(); ++i) ops.push_back({' ', a[i]});
  return ops;
}

// ChangesEnd returns the end of the changes of the hunk whose first change is at `first`: the
// start of the first run of unchanged lines that is longer than kMaxGap or reaches the end.
size_t ChangesEnd(const std::vector<Op>& ops, size_t first) {
  size_t k = first;
  while (k < ops.size()) {
    if (ops[k].kind != ' ') {
      ++k;
      continue;
    }
    const size_t run = k;
    while (k < ops.size() && ops[k].kind == ' ' && k - run <= kMaxGap) ++k;
    if (k == ops.size() || k - run > kMaxGap) return run;
  }
  return ops.size();
}

void WriteHunk(const std::vector<Op>& ops, size_t start, size_t end, std::string& out) {
  size_t old_start = 1;
  size_t new_start = 1;
  for (size_t i = 0; i < start; ++i) {
    if (ops[i].kind != '+') ++old_start;
    if (ops[i].kind != '-') ++new_start;
  }
  size_t old_count = 0;
  size_t new_count = 0;
  for (size_t i = start; i < end; ++i) {
    if (ops[i].kind != '+') ++old_count;
    if (ops[i].kind != '-') ++new_count;
  }
  if (old_count == 0) --old_start;
  if (new_count == 0) --new_start;

  char header[96];
  std::snprintf(header, sizeof header, "@@ -%zu,%zu +%zu,%zu @@\n", old_start, old_count, new_start,
                new_count);
  out += header;
  for (size_t i = start; i < end; ++i) {
    out += ops[i].kind;
    out += ops[i].text;
    if (ops[i].text.empty() || ops[i].text.back() != '\n')
      out += "\n\\ No newline at end of file\n";
  }
}

}  // namespace

std::string Diff(std::string_view old_label, std::string_view new_label, std::string_view old_text,
                 std::string_view new_text) {
  if (old_text == new_text) return "";
  std::string out;
  out.append("--- ").append(old_label).append("\n");
  out.append("+++ ").append(new_label).append("\n");

  const std::vector<Op> ops = DiffLines(SplitLines(old_text), SplitLines(new_text));
  size_t i = 0;
  while (i < ops.size()) {
    if (ops[i].kind == ' ') {
      ++i;
      continue;
    }
    const size_t start = i >= kContext ? i - kContext : 0;
    const size_t end = std::min(ops.size(), ChangesEnd(ops, i) + kContext);
    WriteHunk(ops, start, end, out);
    i = end;
  }
  return out;
}

}  // namespace kavro::udiff
