/*
 * Shrinks an issue answer until both its rendered text and its escaped JSON fit the client's
 * budget. FitIssue edits the caller's answer in place and measures it again through AnswerSize
 * after each edit: it removes comments first, then searches for the longest start of the
 * description that fits, and last records the counts and a hint in "truncated".
 */
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "tracktools/internal/read.h"

namespace kavro::tracktools {
namespace {

constexpr std::string_view kCutMark = "\n\n[…]";

// A text cut at code point boundaries, decoded once for every probe of the search.
class CodePoints {
 public:
  explicit CodePoints(std::string text) : text_(std::move(text)) {
    // For "яb" the offsets are 0, 2 and 3, so size() is 2 and Cut(1) ends after both bytes of "я".
    // An empty text gives the single offset 0 and size 0.
    for (size_t i = 0; i < text_.size(); i += base::DecodeRune(text_, i).size) ends_.push_back(i);
    ends_.push_back(text_.size());
  }
  size_t size() const { return ends_.size() - 1; }
  // The first n code points followed by the cut mark.
  std::string Cut(size_t n) const { return text_.substr(0, ends_[n]) + std::string(kCutMark); }

 private:
  std::string text_;
  std::vector<size_t> ends_;  // byte offset of each code point, then the text's length
};

}  // namespace

int64_t AnswerSize(const startctx::Budget& budget, std::string_view text,
                   const base::json::Value& structured) {
  const std::string json =
      base::json::Marshal(structured, {.escape_html = true}).value_or(std::string());
  return std::max(budget.Measure(text), budget.Measure(json));
}

void FitIssue(const startctx::Budget& budget, base::json::Value& answer,
              const std::function<std::string(const base::json::Value&)>& render) {
  const auto fits = [&] { return AnswerSize(budget, render(answer), answer) <= budget.limit; };
  if (fits()) return;

  int64_t dropped = 0;
  if (auto it = answer.find("comments"); it != answer.end() && it->is_array()) {
    while (!answer["comments"].empty() && !fits()) {
      answer["comments"].erase(0);
      ++dropped;
    }
  }

  int64_t cut = 0;
  auto description = answer.find("description");
  CodePoints desc(description != answer.end() ? Str(*description) : std::string());
  if (desc.size() > 0 && !fits()) {
    size_t lo = 0, hi = desc.size();
    // Relies on the size not shrinking as the cut grows: lo is the longest start known to fit (or
    // 0), hi the longest not yet ruled out. mid rounds up so that lo = 0, hi = 1 probes 1;
    // rounding down would probe 0 forever.
    while (lo < hi) {
      const size_t mid = (lo + hi + 1) / 2;
      answer["description"] = desc.Cut(mid);
      if (fits()) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    // The last probe may have left a start that was too long, so the winning one is written again.
    answer["description"] = desc.Cut(lo);
    cut = static_cast<int64_t>(desc.size() - lo);
  }

  std::string hint = "The answer was shortened for this client.";
  if (dropped > 0) hint += " " + std::to_string(dropped) + " oldest comments are not shown.";
  if (cut > 0) hint += " The description is cut by " + std::to_string(cut) + " characters.";
  auto link = answer.find("link");
  hint +=
      " Ask with a narrower `include` (e.g. [\"comments\"] alone) to leave more room; the "
      "whole issue is in the Kavro app (" +
      (link != answer.end() ? Str(*link) : std::string()) + ").";
  answer["truncated"] = {
      {"comments_omitted", dropped}, {"description_chars_omitted", cut}, {"hint", hint}};
}

}  // namespace kavro::tracktools
