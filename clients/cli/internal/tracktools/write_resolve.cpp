/*
 * Turns the names that a caller passes for states, labels, milestones, people and issues into ids,
 * and finds open issues with similar titles. The Resolver methods search the rows of one project
 * and its snapshot; an unknown name becomes a problem that mostly carries the known names, so that
 * the caller can choose again. SimilarIssues compares folded titles word by word and returns the
 * few best matches. LinkKind sorts a link by its URL when no kind is given.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/utf8.h"
#include "tracker/match.h"
#include "tracker/text.h"
#include "tracktools/internal/read.h"
#include "tracktools/internal/write.h"

namespace kavro::tracktools {
namespace {

using Value = base::json::Value;
using trackview::Archived;
using trackview::Str;

// The names of the rows that are neither archived nor rejected by skip, in order.
Value KnownNames(const std::vector<Value>& rows, bool (*skip)(const Value&) = nullptr) {
  Value known = Value::array();
  for (const Value& row : rows) {
    if (Archived(row) || (skip && skip(row))) continue;
    known.push_back(Str(row, "name"));
  }
  return known;
}

bool IsGroup(const Value& label) { return trackview::Flag(label, "is_group"); }

// A row named `name` (folded, as given) or with exactly that id.
bool Names(const Value& row, std::string_view name, std::string_view folded) {
  // Names compare folded, so case does not matter, while ids must match exactly. The caller folds
  // the name once before its loop, not once for each row.
  return tracker::Fold(Str(row, "name")) == folded || Str(row, "id") == name;
}

}  // namespace

// Aliases are tried before the project's own state names, so a word that is both is read as the
// alias. When an alias denotes several states, the first one is taken.
OrProblem<std::string> Resolver::State(std::string_view name) const {
  const std::string want(base::TrimWhiteSpace(tracker::Fold(name)));
  // Texts that are no alias denote nothing.
  std::vector<tracker::State> denoted =
      tracker::AliasStates(want, trackview::TrackerStates(project.states));
  if (!denoted.empty()) return denoted.front().id;
  for (const Value& state : project.states) {
    if (Names(state, name, want)) return Str(state, "id");
  }
  return tl::unexpected(
      MakeProblem("Unknown state", 422, "state_not_found",
                  "Use one of the states in `known` or an alias (in_progress, in_review, done…).",
                  {{"known", KnownNames(project.states)}, {"state", name}}));
}

// All or nothing: the first unknown label ends the call, and no ids are returned. On success the
// ids stand in the order of the names.
OrProblem<std::vector<std::string>> Resolver::Labels(const std::vector<std::string>& names) const {
  std::vector<std::string> ids;
  for (const std::string& name : names) {
    const std::string folded = tracker::Fold(name);
    std::string id;
    for (const Value& label : project.labels) {
      // Label groups are passed over here and left out of `known` as well, so a group's name is
      // reported as unknown. The loop does not stop at a hit: of several matching labels the last
      // one counts.
      if (!IsGroup(label) && Names(label, name, folded)) id = Str(label, "id");
    }
    if (!id.empty()) {
      ids.push_back(std::move(id));
      continue;
    }
    Value known = KnownNames(project.labels, IsGroup);
    // The hint depends on whether there is anything to choose from; pointing at an empty `known`
    // would leave the caller without a next step.
    const char* hint = known.empty()
                           ? "This project has no labels: leave them out; the person creates "
                             "labels in the app."
                           : "Use a label from `known`, or ask the person before creating labels.";
    return tl::unexpected(MakeProblem("Unknown label", 422, "label_not_found", hint,
                                      {{"known", std::move(known)}, {"label", name}}));
  }
  return ids;
}

OrProblem<std::string> Resolver::Milestone(std::string_view name) const {
  const std::string folded = tracker::Fold(name);
  for (const Value& milestone : project.milestones) {
    if (Names(milestone, name, folded)) return Str(milestone, "id");
  }
  Value known = KnownNames(project.milestones);
  const char* hint = known.empty() ? "This project has no milestones: leave it out; create one "
                                     "(milestone_create) only if the person asks."
                                   : "Use a milestone from `known` (milestone_list).";
  return tl::unexpected(MakeProblem("Unknown milestone", 422, "milestone_not_found", hint,
                                    {{"known", std::move(known)}, {"milestone", name}}));
}

OrProblem<std::string> Resolver::Person(std::string_view login) const {
  // "me" is settled before the member search, so it works without a member row and cannot be taken
  // by a member with that login.
  if (login == "me") return snap.MyID();
  for (const Value& member : project.members) {
    const Value* person = trackview::Field(member, "person");
    if (!person) continue;
    const Value* account = trackview::Field(*person, "account_id");
    // Logins compare without regard to case, the account id exactly. The id may be missing or not
    // a string, so both are tested before the comparison.
    const bool by_login = base::EqualFoldText(Str(*person, "login"), login);
    const bool by_id = account && account->is_string() && *account == login;
    if (by_login || by_id) return Str(*person, "account_id");
  }
  // The signed-in person is accepted even when the project's member list does not contain them.
  if (login == snap.MyLogin()) return snap.MyID();
  return tl::unexpected(MakeProblem("No such person in the project", 422, "person_not_found",
                                    "Assign a person from project_get `people`, `me`, or nobody.",
                                    {{"login", login}}));
}

OrProblem<std::string> Resolver::Issue(std::string_view ref) const {
  OrProblem<const trackview::Issue*> found = ResolveIssue(snap, ref);
  if (!found) return tl::unexpected(std::move(found.error()));
  return (*found)->ID();
}

namespace {

// The share of the title's words that occur in the folded text; 0 for no words.
double Share(const std::vector<std::string_view>& words, std::string_view folded) {
  if (words.empty()) return 0;
  size_t found = 0;
  for (std::string_view word : words) {
    if (folded.find(word) != std::string_view::npos) ++found;
  }
  return static_cast<double>(found) / static_cast<double>(words.size());
}

// Whether issues in the state are open: neither completed nor canceled.
bool OpenState(const base::json::Value& state) {
  const std::string category = trackview::Str(state, "category");
  return category != "completed" && category != "canceled";
}

}  // namespace

// Scores each open, unarchived issue by the share of words that the two titles have in common,
// keeps scores from 0.6 up and returns at most three, best first. Three of five words found gives
// exactly 0.6 and still counts.
std::vector<const trackview::Issue*> SimilarIssues(const trackview::Snapshot& snap,
                                                   const trackview::Project& project,
                                                   std::string_view title,
                                                   std::string_view leave_out) {
  constexpr double kThreshold = 0.6;
  constexpr size_t kMaxSimilar = 3;
  struct Candidate {
    // The shared pointer keeps the facts alive after the visit, until the sorted winners are
    // wrapped.
    std::shared_ptr<const trackview::IssueFacts> issue;
    double score;
  };
  // Whether the issues of a state are open, each state judged once. A project has few states,
  // and the index keeps each state id's text once, so that its address finds it.
  struct Judged {
    std::string_view state_id;
    bool open;
  };
  std::vector<Judged> judged;
  const auto open = [&](const trackview::IssueFacts& their) {
    for (const Judged& j : judged) {
      // Compares address and length, not characters. Should the same id turn up at another
      // address, the state is merely judged a second time, with the same result.
      if (j.state_id.data() == their.state_id.data() && j.state_id.size() == their.state_id.size())
        return j.open;
    }
    return judged.emplace_back(Judged{their.state_id, OpenState(snap.StateOf(their))}).open;
  };
  const std::string my_fold = tracker::Fold(title);
  // The words are views into my_fold, which must therefore outlive them.
  const std::vector<std::string_view> mine = trackview::TitleWords(my_fold);
  std::vector<Candidate> found;
  snap.VisitFactsOf(project, [&](const std::shared_ptr<const trackview::IssueFacts>& their) {
    if (their->archived || !open(*their)) return;
    // folded_text begins with the title, and only that part is searched, so words further on in
    // the text do not raise the score.
    const std::string_view their_fold =
        std::string_view(their->folded_text).substr(0, their->folded_title_size);
    // Takes the better of both directions, so a short title wholly contained in a long one scores
    // 1, whichever of the two is the new one.
    const double score = std::max(Share(mine, their_fold), Share(their->title_words, my_fold));
    if (score >= kThreshold && their->id != leave_out) found.push_back({their, score});
  });
  // Issues with equal scores keep the order in which they were visited, so the choice of three
  // does not vary with the sort.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<const trackview::Issue*> similar;
  for (size_t i = 0; i < found.size() && i < kMaxSimilar; ++i) {
    similar.push_back(&snap.Wrap(found[i].issue));
  }
  return similar;
}

// A kind given by the caller always wins. Otherwise the path of a GitHub pull request or a GitLab
// merge request makes it "pr"; the closing slash matters, so a list page ending in /pulls stays
// "url".
std::string LinkKind(const LinkArg& link) {
  if (!link.kind.empty()) return link.kind;
  const bool review = link.url.find("/pull/") != std::string::npos ||
                      link.url.find("/merge_requests/") != std::string::npos;
  return review ? "pr" : "url";
}

}  // namespace kavro::tracktools
