// Evaluation of filter trees against issues, and the state aliases ("todo", "in_review", ...)
// that agents use to name workflow states. Everything here is pure; the only outside read is the
// clock, when a Context carries no time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "base/timezone.h"
#include "tracker/filter.h"

namespace kavro::tracker {

struct State {
  std::string id;
  std::string name;
  std::string category;  // backlog, unstarted, started, completed or canceled
  double position = 0;   // the state's place in its project's order
  bool is_default = false;
};

struct Person {
  std::string id;  // account id
  std::string login;
};

struct Ref {
  std::string id;
  std::string name;
};

// A relation to another issue.
struct Rel {
  std::string key;
  std::string category;  // the related issue's state category
  bool visible = false;  // the reader can see the related issue
};

// One issue flattened for evaluation.
struct Issue {
  std::string id;
  std::string key;
  std::vector<std::string> project;  // the texts that name the project: key, slug, org/slug, id
  State state;
  std::vector<State> states;  // the workflow states of the issue's project
  std::optional<Person> assignee;
  std::optional<Person> creator;
  int64_t priority = 0;  // 0 none, 1 urgent, 2 high, 3 medium, 4 low
  std::vector<Ref> labels;
  std::optional<Ref> milestone;
  std::optional<Ref> parent;
  std::string due_date;  // "YYYY-MM-DD" or an RFC 3339 timestamp; empty when not set
  std::optional<int64_t> estimate;
  std::string created_at;    // RFC 3339; empty when unknown
  std::string updated_at;    // RFC 3339; empty when unknown
  std::string completed_at;  // RFC 3339; empty when not completed
  bool archived = false;
  std::vector<Rel> blockers;  // issues that block this one
  std::vector<Rel> blocks;    // issues this one blocks
  bool subscribed = false;    // the reader subscribes to the issue
  std::string title;
  std::string description;
  // The fold of title, line feed and description, when the caller keeps it (it then need not
  // give the description); it must outlive the evaluation.
  const std::string* folded_text = nullptr;

  // Blocked and Blocking: some visible relation of Blockers (Blocks) is neither completed nor
  // canceled.
  bool Blocked() const;
  bool Blocking() const;
};

// The reader's side of an evaluation.
struct Context {
  std::string me_id;                     // the id that Person values carry
  std::string me_login;                  // may be empty
  base::SysTime now = base::ZeroTime();  // the zero time reads the clock
  const base::TimeZone* loc = nullptr;   // nullptr: UTC
};

// The deepest nesting of objects and arrays in a filter tree that Match evaluates. A filter
// level takes two (an "and" object and its array), and parsed filters stay far below it.
inline constexpr int kMaxTreeNesting = 512;

// Match reports whether the issue satisfies the tree. An archived issue matches only a tree that
// mentions the field "archived"; no tree (or a null value) matches every other issue. A tree
// nested deeper than kMaxTreeNesting matches no issue at all.
bool Match(const FilterTree& tree, const Issue& issue, const Context& ctx);
bool Match(const std::optional<FilterTree>& tree, const Issue& issue, const Context& ctx);

// MentionsField: some object inside the value, within kMaxTreeNesting levels, has "field" with
// the text `field`. Match reads no member of an issue that its field names when this is false.
bool MentionsField(const FilterTree& value, std::string_view field);

// The state aliases, in the order that decides AliasOf.
inline constexpr std::string_view kStateAliases[] = {"backlog",   "todo", "in_progress",
                                                     "in_review", "done", "canceled"};

// AliasStates returns the states of a project that an alias stands for, by position; none for a
// text that is not exactly one of the aliases.
std::vector<State> AliasStates(std::string_view alias, const std::vector<State>& states);

// AliasOf returns the first alias whose states include the state (by id), or "".
std::string AliasOf(const State& state, const std::vector<State>& states);

}  // namespace kavro::tracker
