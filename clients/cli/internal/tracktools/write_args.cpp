/*
 * Turns the raw arguments of tracker write calls into typed values, or into the error the caller
 * gets back. An object is decoded in one pass, with its lists of objects held back as raw JSON and
 * then decoded item by item through one shared template. Decoding stops at the first problem and
 * hands back that problem alone, never a partly filled result. The small helpers beside it build
 * errors for a single field and keep an absent field apart from one given as null.
 */
#include <nlohmann/json.hpp>

#include "base/jsonread.h"
#include "tracktools/internal/read.h"
#include "tracktools/internal/write.h"

namespace kavro::tracktools {

// Both `loc` and `errors` are lists even with one entry: for `due_date` the entry is {"loc":
// ["due_date"], "msg": ...}.
ToolResult InvalidField(std::string_view field, std::string_view message) {
  base::json::Value error = {{"loc", base::json::Value::array({field})}, {"msg", message}};
  return ErrorResult(MakeProblem("Invalid arguments", 422, "validation_failed",
                                 "Fix the fields listed in `errors` and retry.",
                                 {{"errors", base::json::Value::array({std::move(error)})}}));
}

// An empty optional means the date parsed. Otherwise the result is a finished error to return as
// it is: "soon" gives "not a date: soon (YYYY-MM-DD)".
std::optional<ToolResult> BadDate(std::string_view field, std::string_view value) {
  if (base::ParseDate(value)) return std::nullopt;
  return InvalidField(field, "not a date: " + std::string(value) + " (YYYY-MM-DD)");
}

// Keeps three cases apart: an absent field leaves `given` unset, an explicit null sets both
// `given` and `null`, and a string sets `given` with its text, so "" differs from null.
OptText OptString(const std::optional<base::json::Value>& raw) {
  if (!raw) return {};
  if (raw->is_null()) return {.given = true, .null = true};
  return {.text = raw->is_string() ? raw->get<std::string>() : "", .given = true};
}

bool HasKey(const base::json::Value& issue) { return !trackview::Str(issue, "key").empty(); }

namespace {

// The items of a list of objects, each decoded strictly by `one`; none for an absent or null
// list.
template <class T, class One>
OrProblem<std::vector<T>> DecodeItems(std::string_view field,
                                      const std::optional<base::json::Value>& list, One one) {
  // Absent and null both end as an empty list, so the caller can't tell them from [].
  std::vector<T> items;
  if (!list || list->is_null()) return items;
  if (!list->is_array()) {
    return tl::unexpected(MakeProblem(
        "Invalid arguments", 422, "validation_failed",
        "Fix the arguments: json: cannot unmarshal " + std::string(base::json::KindName(*list)) +
            " into field \"" + std::string(field) + "\" of type list of objects"));
  }
  for (const base::json::Value& item : *list) {
    // Made anew for each item, so that a field one item leaves out can't keep the value of the
    // item before.
    T decoded;
    // `one` takes JSON text, so the parsed item is written out again first. One bad item drops
    // those already decoded.
    if (std::optional<Problem> bad = one(item.dump(), decoded)) {
      return tl::unexpected(std::move(*bad));
    }
    items.push_back(std::move(decoded));
  }
  return items;
}

}  // namespace

OrProblem<std::vector<LinkArg>> DecodeLinks(std::string_view field,
                                            const std::optional<base::json::Value>& list) {
  return DecodeItems<LinkArg>(field, list, [](std::string_view item, LinkArg& l) {
    return Decode(item, {{"url", &l.url}, {"title", &l.title}, {"kind", &l.kind}});
  });
}

OrProblem<IssueCreateArgs> DecodeIssueCreate(std::string_view args) {
  IssueCreateArgs a;
  // Held raw here, because their items need a decode of their own below. Of several bad parts the
  // top-level fields are reported first, then relations, then links.
  std::optional<base::json::Value> relations, links;
  std::optional<Problem> bad = Decode(args, {{"project", &a.project},
                                             {"title", &a.title},
                                             {"description", &a.description},
                                             {"state", &a.state},
                                             {"priority", &a.priority},
                                             {"assignee", &a.assignee},
                                             {"milestone", &a.milestone},
                                             {"parent", &a.parent},
                                             {"due_date", &a.due_date},
                                             {"estimate", &a.estimate},
                                             {"labels", &a.labels},
                                             {"relations", &relations},
                                             {"links", &links},
                                             {"idempotency_key", &a.idempotency_key},
                                             {"roadmap_position", &a.roadmap_position}});
  if (bad) return tl::unexpected(std::move(*bad));
  OrProblem<std::vector<RelationArg>> rels =
      DecodeItems<RelationArg>("relations", relations, [](std::string_view item, RelationArg& r) {
        return Decode(item, {{"type", &r.type}, {"target", &r.target}});
      });
  if (!rels) return tl::unexpected(std::move(rels.error()));
  a.relations = std::move(*rels);
  OrProblem<std::vector<LinkArg>> decoded_links = DecodeLinks("links", links);
  if (!decoded_links) return tl::unexpected(std::move(decoded_links.error()));
  a.links = std::move(*decoded_links);
  return a;
}

}  // namespace kavro::tracktools
