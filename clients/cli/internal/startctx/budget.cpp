/*
 * Measures text against a client's budget and cuts it to fit. Costs are counted in small units, a
 * quarter of a token or one UTF-16 unit, so Fits and Clip compare whole numbers, and Measure
 * rounds up to the budget's own unit at the end. The limits come from one table, with a fallback
 * row for clients it does not list.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "startctx/startctx.h"

namespace kavro::startctx {
namespace {

constexpr std::string_view kEllipsis = "…";

struct ClientBudget {
  std::string_view client;
  std::string_view unit;
  int64_t limit;
  int64_t max_limit;  // 0: the default is the highest limit
  int note_count;
};

constexpr std::array<ClientBudget, 3> kClients{{
    {"claude-code", kUnitChars, 9000, 0, 8},
    {"codex", kUnitTokens, 2000, 0, 3},
    {"claude-desktop", kUnitTokens, 4000, 20000, 6},
}};
constexpr ClientBudget kOtherClient{"", kUnitTokens, 2000, 0, 3};

const ClientBudget& ClientRow(std::string_view client) {
  for (const ClientBudget& row : kClients) {
    if (row.client == client) return row;
  }
  return kOtherClient;
}

bool IsTokens(const Budget& b) { return b.unit == kUnitTokens; }

int64_t Scale(const Budget& b) { return IsTokens(b) ? 4 : 1; }

// In a token budget an ASCII character costs one quarter and any other two, so four Cyrillic
// letters make 8 quarters, or 2 tokens. In a character budget, code points above 0xFFFF cost 2
// because UTF-16 stores them as a surrogate pair.
int64_t RuneCost(bool tokens, char32_t c) {
  if (tokens) return c < 0x80 ? 1 : 2;
  return c > 0xFFFF ? 2 : 1;
}

int64_t CostOf(bool tokens, std::string_view text) {
  int64_t cost = 0;
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    cost += RuneCost(tokens, r.cp);
    i += r.size;
  }
  return cost;
}

// Rounds up: 9 quarters give (9 + 3) / 4 = 3 tokens.
int64_t CeilDiv(int64_t a, int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

}  // namespace

Budget Budget::Lower(int64_t n) const { return Budget{unit, n}; }

int64_t Budget::Cost(std::string_view text) const { return CostOf(IsTokens(*this), text); }

int64_t Budget::Max() const { return limit * Scale(*this); }

bool Budget::Fits(std::string_view text) const { return Cost(text) <= Max(); }

int64_t Budget::Measure(std::string_view text) const { return CeilDiv(Cost(text), Scale(*this)); }

std::string Budget::Clip(std::string_view text) const {
  if (Fits(text)) return std::string(text);
  const bool tokens = IsTokens(*this);
  // The ellipsis is paid for first: 2 tokens are 8 quarters, which leaves 6 for text. With a limit
  // of 1 character the room is 0 and the ellipsis stands alone.
  const int64_t room = Max() - CostOf(tokens, kEllipsis);
  int64_t cost = 0;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    cost += RuneCost(tokens, r.cp);
    if (cost > room) break;
    i += r.size;
    end = i;
  }
  std::string out(text.substr(0, end));
  out += kEllipsis;
  return out;
}

Budget DefaultBudget() { return Budget{std::string(kOtherClient.unit), kOtherClient.limit}; }

Budget BudgetFor(std::string_view client) {
  const ClientBudget& row = ClientRow(client);
  return Budget{std::string(row.unit), row.limit};
}

Budget BudgetWithLimit(std::string_view client, int64_t limit) {
  const ClientBudget& row = ClientRow(client);
  const Budget b = BudgetFor(client);
  if (limit <= 0) return b;
  if (limit <= b.limit) return b.Lower(limit);
  // Only a row with a max_limit above its default can be raised: for claude-desktop 10000 is kept
  // and 50000 becomes 20000.
  if (row.max_limit > b.limit) return b.Lower(std::min(limit, row.max_limit));
  return b;
}

int NoteCount(std::string_view client) { return ClientRow(client).note_count; }

int64_t Size(std::string_view text) { return static_cast<int64_t>(base::UTF16Length(text)); }

int64_t EstimateTokens(std::string_view text) { return CeilDiv(CostOf(true, text), 4); }

}  // namespace kavro::startctx
