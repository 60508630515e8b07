/*
 * Pins down the tool contract of the MCP server and the decision which of its two tool sets
 * applies. Most tests read one shared copy of the contract, loaded on first use, and compare it
 * with tables written out here: argument rows, sample calls, names in order, titles and scopes.
 * The helpers turn schemas and validation problems into short lines of text, so that a difference
 * shows as a readable row. The rest feed small documents to the loader and to ProposeAsWrite, or
 * build a home folder with a scripted daemon and a stored identity and ask HasTracker. Those home
 * folders are made anew for each case.
 */
#include "mcpserve/toolset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/strings.h"
#include "home/home.h"
#include "jsonschema/jsonschema.h"
#include "mcpserve/daemon_testutil.h"
#include "mcpserve/internal.h"
#include "replica/store.h"
#include "testsupport/tempdir.h"

namespace kavro::mcpserve {
namespace {

// Loads the contract on the first call and keeps it until the program ends. The helpers below hand
// out pointers and references into this one object, which stay good because it is neither reloaded
// nor changed.
const Toolset& Contract() {
  static const Toolset toolset = LoadToolset().value();
  return toolset;
}

// Keeps the order of the list, so comparing the result with a table checks the sequence as well as
// the members.
std::vector<std::string> Names(const std::vector<const Value*>& tools) {
  std::vector<std::string> names;
  for (const Value* t : tools) names.push_back((*t)["name"].get<std::string>());
  return names;
}

// Every tool object of the contract, by set: "tools" first, then "new_tools".
std::vector<const Value*> AllToolObjects() {
  // A tool that the tracker set replaces is in both lists and so comes up twice. With 11 objects
  // in "tools" and 23 in "new_tools" the result has 34 entries for 29 names; a test that counts
  // names has to drop the repeats.
  std::vector<const Value*> all;
  for (const Value& t : Contract().tools) all.push_back(&t);
  for (const Value& t : Contract().next.new_tools) all.push_back(&t);
  return all;
}

// The input schema of a tool, from the tracker set unless only the set of 11 has the tool.
const Value& InputSchema(const std::string& tool) {
  // The tracker set is asked first, so a replaced tool gives the schema of its new object.
  // "memory_propose" is missing from that set and is found in the second round. The reference may
  // outlive the Set, since the pointers in it lead to the contract's own objects.
  for (bool next : {true, false}) {
    for (const Value* t : Contract().Current(next).tools) {
      if ((*t)["name"] == tool) return (*t)["inputSchema"];
    }
  }
  // A misspelt name in a table marks the test as failed but does not end it. The caller gets a
  // null value, static because the function returns a reference.
  ADD_FAILURE() << "no tool " << tool;
  static const Value none;
  return none;
}

// The patterns of the contract, by the name the tables below use.
const std::map<std::string, std::string>& Patterns() {
  // The texts must equal the contract's patterns character for character: PatternName compares
  // them whole and ProblemText searches for them inside messages. PROJECT is SPACE with one more
  // alternative, a key of two to five capitals. In ISSUE the number starts with 1 to 9 and has at
  // most eight digits after that, so KAV-999999999 fits and KAV-0 does not.
  static const std::map<std::string, std::string> patterns = {
      {"SPACE",
       R"re(^(([a-z0-9][a-z0-9-]{1,62}/)?[a-z0-9][a-z0-9-]{1,62}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$)re"},
      {"PROJECT",
       R"re(^(([a-z0-9][a-z0-9-]{1,62}/)?[a-z0-9][a-z0-9-]{1,62}|[A-Z]{2,5}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$)re"},
      {"ISSUE",
       R"re(^(([a-z0-9][a-z0-9-]{1,62}/)?[A-Za-z]{2,5}-[1-9][0-9]{0,8}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$)re"},
      {"UUID", R"re(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)re"},
      {"SLUG",
       R"re(^[^\x00-\x20\x7f\x85\p{Z}/\\:*?<>|\[\]#'".](?:[^\x00-\x20\x7f\x85\p{Z}/\\:*?<>|\[\]#'"]*[^\x00-\x20\x7f\x85\p{Z}/\\:*?<>|\[\]#'".])?$)re"},
      {"URL", R"re(^https?://[^\t-\r\x85\p{Z}]+$)re"},
      {"HEADING", R"re(^\P{Cc}*$)re"},
      {"DATE", R"re(^\d{4}-\d{2}-\d{2}$)re"},
      {"KEY", R"re(^[A-Z]{2,5}$)re"},
      {"NOTE_TYPE", R"re(^[a-z][a-z0-9_-]{0,31}$)re"},
  };
  return patterns;
}

// Looks a pattern up by its text. One that is not in the table comes back unchanged, so a changed
// pattern appears in full in the argument row and the comparison with the expected row fails.
std::string PatternName(const std::string& source) {
  for (const auto& [name, pattern] : Patterns()) {
    if (pattern == source) return name;
  }
  return source;
}

// Compact JSON text. A text value keeps its quotes, which is why the rows below say =\"hybrid\"
// but =4000. Comparing two values this way also compares the order of their members.
std::string ShortJSON(const Value& v) { return base::json::Marshal(v).value(); }

// One line per argument: "tool name: type [required] [min..max] [unique] [{enum}] [/PATTERN/]
// [=default]", where the bounds are those of texts, numbers or lists.
std::string ArgumentRow(const std::string& tool, const std::string& name, const Value& s,
                        bool required) {
  // Builds the row from left to right in a fixed order of parts, leaving out those the schema
  // lacks. An optional integer with minimum 500, maximum 20000 and default 4000 becomes
  // "memory_context budget_tokens: integer 500..20000 =4000". The type is read without a check, so
  // each argument and list item needs one.
  std::string row = tool + " " + name + ": ";
  const Value& type = s["type"];
  // A list of types is joined with a bar in the order of the schema: ["string","null"] becomes
  // "string|null".
  if (type.is_array()) {
    std::vector<std::string> types;
    for (const Value& t : type) types.push_back(t.get<std::string>());
    row += base::JoinStrings(types, "|");
  } else {
    row += type.get<std::string>();
  }
  if (required) row += " required";
  // Pointers tell a missing bound from a bound of 0: the priority of an issue prints as 0..4, a
  // folder path without a minimum as ..4096.
  const Value* lo = nullptr;
  const Value* hi = nullptr;
  // Lengths, numbers and list sizes share one place in the row, as a type uses just one of the
  // three kinds. Should a schema carry more than one, the last key of this list wins.
  for (const char* key : {"minLength", "minimum", "minItems"}) {
    if (s.contains(key)) lo = &s[key];
  }
  for (const char* key : {"maxLength", "maximum", "maxItems"}) {
    if (s.contains(key)) hi = &s[key];
  }
  // One bound is enough to print the range, and the absent side stays empty: a base version with a
  // minimum of 1 and no maximum gives "1..". Without either bound there is no range at all.
  if (lo != nullptr || hi != nullptr) {
    row += " " + (lo ? ShortJSON(*lo) : "") + ".." + (hi ? ShortJSON(*hi) : "");
  }
  // A schema that says false and one that says nothing give the same row.
  if (s.value("uniqueItems", false)) row += " unique";
  // Values are joined in schema order, so reordering an enum changes the row. They have to be
  // texts; the conversion does not handle numbers or null.
  if (s.contains("enum")) {
    std::vector<std::string> values;
    for (const Value& v : s["enum"]) values.push_back(v.get<std::string>());
    row += " {" + base::JoinStrings(values, ",") + "}";
  }
  if (s.contains("pattern")) row += " /" + PatternName(s["pattern"].get<std::string>()) + "/";
  // The default is printed as JSON, so that the text "10" and the number 10 give different rows.
  if (s.contains("default")) row += " =" + ShortJSON(s["default"]);
  return row;
}

// Walks a schema depth first and appends a row for each argument. The prefix carries the path: a
// member of an object adds a dot, an item of a list adds brackets. For "links" of "issue_create"
// this gives "links", then "links[]", then "links[].url", "links[].title" and "links[].kind".
void ArgumentRows(const std::string& tool, const std::string& prefix, const Value& schema,
                  std::vector<std::string>& rows) {
  // Ends the recursion: a text, a number or a list of plain values has no properties to go into.
  if (!schema.contains("properties")) return;
  // An object without "required" is read as having an empty list, which makes each of its members
  // optional.
  const Value required = schema.value("required", Value::array());
  for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
    const std::string name = prefix + it.key();
    // The search uses the bare key and not the prefixed name, because "required" names members of
    // its own object. For "summary.done" it looks for "done" in the list of "summary".
    const bool is_required =
        std::find(required.begin(), required.end(), Value(it.key())) != required.end();
    rows.push_back(ArgumentRow(tool, name, it.value(), is_required));
    if (it.value().contains("items")) {
      // The item gets a row of its own because its bounds differ from those of the list: "labels"
      // has 1..50 for the number of entries and "labels[]" has 1..100 for the length of each.
      // Nothing can require an item, hence false.
      rows.push_back(ArgumentRow(tool, name + "[]", it.value()["items"], false));
      ArgumentRows(tool, name + "[].", it.value()["items"], rows);
    } else {
      // Reached for plain arguments as well, where the call returns at once. For objects such as
      // "provenance" it adds the rows of the members.
      ArgumentRows(tool, name + ".", it.value(), rows);
    }
  }
}

// The tools' arguments as their own descriptions state them.
const char* const kArguments[] = {
    "memory_context cwd: string ..4096",
    "memory_context git_remotes: array ..10",
    "memory_context git_remotes[]: string 1..1000",
    "memory_context branch: string ..255",
    "memory_context issue: string ..32",
    "memory_context prompt: string ..4000",
    "memory_context space: string 2..130 /SPACE/",
    "memory_context budget_tokens: integer 500..20000 =4000",
    "memory_search query: string required 1..500",
    "memory_search spaces: array ..10",
    "memory_search spaces[]: string 2..130 /SPACE/",
    "memory_search types: array ..10",
    "memory_search types[]: string",
    "memory_search mode: string {hybrid,fulltext,semantic} =\"hybrid\"",
    "memory_search limit: integer 1..20 =10",
    "memory_search include_archived: boolean =false",
    "memory_search context_id: string 16..2000",
    "memory_get slugs: array 1..20",
    "memory_get slugs[]: string 1..128 /SLUG/",
    "memory_get ids: array 1..20",
    "memory_get ids[]: string /UUID/",
    "memory_get space: string 2..130 /SPACE/",
    "memory_get version: integer 1..",
    "memory_get with_links: boolean =true",
    "memory_get context_id: string 16..2000",
    "memory_index space: string 2..130 /SPACE/",
    "memory_index section: string ..200",
    "memory_index cursor: string ..500",
    "memory_index limit: integer 1..500 =200",
    "memory_index context_id: string 16..2000",
    "memory_write space: string 2..130 /SPACE/",
    "memory_write slug: string required 1..128 /SLUG/",
    "memory_write name: string 1..300",
    "memory_write description: string 1..1000",
    "memory_write type: string /NOTE_TYPE/",
    "memory_write body: string ..65536",
    "memory_write base_version: integer 1..",
    "memory_write pinned: boolean",
    "memory_write section: string ..200",
    "memory_write review_after: string /DATE/",
    "memory_write idempotency_key: string 1..255",
    "memory_write provenance: object",
    "memory_write provenance.client: string ..100",
    "memory_write provenance.model: string ..100",
    "memory_write provenance.session_id: string ..200",
    "memory_write provenance.issue: string ..32",
    "memory_write provenance.source: string ..100",
    "memory_write provenance.external_content: boolean",
    "memory_write context_id: string 16..2000",
    "memory_propose space: string 2..130 /SPACE/",
    "memory_propose slug: string required 1..128 /SLUG/",
    "memory_propose name: string 1..300",
    "memory_propose description: string 1..1000",
    "memory_propose type: string /NOTE_TYPE/",
    "memory_propose body: string ..65536",
    "memory_propose base_version: integer 1..",
    "memory_propose section: string ..200",
    "memory_propose rationale: string required 1..4000",
    "memory_propose evidence: string ..4000",
    "memory_propose idempotency_key: string 1..255",
    "memory_propose provenance: object",
    "memory_propose provenance.client: string ..100",
    "memory_propose provenance.model: string ..100",
    "memory_propose provenance.session_id: string ..200",
    "memory_propose provenance.issue: string ..32",
    "memory_propose provenance.source: string ..100",
    "memory_propose provenance.external_content: boolean",
    "memory_propose context_id: string 16..2000",
    "memory_link from_slug: string required 1..128 /SLUG/",
    "memory_link to_slugs: array required 1..20",
    "memory_link to_slugs[]: string 1..128 /SLUG/",
    "memory_link op: string {add,remove} =\"add\"",
    "memory_link space: string 2..130 /SPACE/",
    "memory_link idempotency_key: string 1..255",
    "memory_link context_id: string 16..2000",
    "memory_archive slug: string required 1..128 /SLUG/",
    "memory_archive base_version: integer required 1..",
    "memory_archive reason: string required 1..1000",
    "memory_archive superseded_by: string 1..128 /SLUG/",
    "memory_archive space: string 2..130 /SPACE/",
    "memory_archive idempotency_key: string 1..255",
    "memory_archive context_id: string 16..2000",
    "memory_history slug: string required 1..128",
    "memory_history space: string 2..130 /SPACE/",
    "memory_history limit: integer 1..50 =20",
    "memory_history cursor: string ..500",
    "memory_history with_body: boolean =false",
    "memory_history context_id: string 16..2000",
    "memory_spaces include_archived: boolean =false",
    "kavro_manual topic: string ..40",
    "project_for_folder cwd: string 1..1000",
    "project_for_folder git_remotes: array ..20",
    "project_for_folder git_remotes[]: string 3..1000",
    "project_list include_archived: boolean =false",
    "project_list query: string ..200",
    "project_get project: string required 2..130 /PROJECT/",
    "project_create name: string required 1..200",
    "project_create key: string /KEY/",
    "project_create description: string ..100000",
    "project_create link_folder: boolean =true",
    "project_create cwd: string 1..1000",
    "project_create git_remotes: array ..20",
    "project_create git_remotes[]: string 3..1000",
    "project_create idempotency_key: string 1..255",
    "project_link_folder project: string required 2..130 /PROJECT/",
    "project_link_folder cwd: string 1..1000",
    "project_link_folder git_remotes: array ..20",
    "project_link_folder git_remotes[]: string 3..1000",
    "project_link_folder idempotency_key: string 1..255",
    "project_main_session_claim project: string required 2..130 /PROJECT/",
    "project_main_session_claim idempotency_key: string 1..255",
    "milestone_list project: string 2..130 /PROJECT/",
    "milestone_list include_archived: boolean =false",
    "milestone_create project: string 2..130 /PROJECT/",
    "milestone_create name: string required 1..200",
    "milestone_create description: string ..100000",
    "milestone_create target_date: string /DATE/",
    "milestone_create idempotency_key: string 1..255",
    "label_list project: string 2..130 /PROJECT/",
    "issue_get issue: string required 3..80 /ISSUE/",
    "issue_get include: array unique "
    "=[\"relations\",\"children\",\"links\",\"attachments\",\"comments\",\"mentioned_in\"]",
    "issue_get include[]: string "
    "{relations,children,links,attachments,comments,mentioned_in,activity}",
    "issue_list filter: string ..2000",
    "issue_list project: string 2..130 /PROJECT/",
    "issue_list order_by: string {updated_at,created_at,priority,state,due_date,number,manual} "
    "=\"updated_at\"",
    "issue_list direction: string {asc,desc} =\"desc\"",
    "issue_list detail: string {lines,full} =\"lines\"",
    "issue_list limit: integer 1..100 =25",
    "issue_list cursor: string ..500",
    "issue_create project: string 2..130 /PROJECT/",
    "issue_create title: string required 1..500",
    "issue_create description: string ..100000",
    "issue_create state: string 1..100",
    "issue_create priority: integer 0..4",
    "issue_create assignee: string|null 2..36",
    "issue_create milestone: string|null ..200",
    "issue_create parent: string|null ..36",
    "issue_create due_date: string|null /DATE/",
    "issue_create estimate: integer|null 0..1000",
    "issue_create labels: array 1..50 unique",
    "issue_create labels[]: string 1..100",
    "issue_create relations: array ..50",
    "issue_create relations[]: object",
    "issue_create relations[].type: string required "
    "{blocks,blocked_by,relates,duplicates,duplicated_by}",
    "issue_create relations[].target: string required 3..80 /ISSUE/",
    "issue_create links: array ..50",
    "issue_create links[]: object",
    "issue_create links[].url: string required 8..2000 /URL/",
    "issue_create links[].title: string ..300",
    "issue_create links[].kind: string {pr,doc,url}",
    "issue_create idempotency_key: string 1..255",
    "issue_create roadmap_position: object|null",
    "issue_create roadmap_position.x: number required -1000000..1000000",
    "issue_create roadmap_position.y: number required -1000000..1000000",
    "issue_update issue: string required 3..80 /ISSUE/",
    "issue_update title: string 1..500",
    "issue_update description: string ..100000",
    "issue_update state: string 1..100",
    "issue_update priority: integer 0..4",
    "issue_update assignee: string|null 2..36",
    "issue_update milestone: string|null ..200",
    "issue_update parent: string|null ..36",
    "issue_update due_date: string|null /DATE/",
    "issue_update estimate: integer|null 0..1000",
    "issue_update description_ops: array 1..20",
    "issue_update description_ops[]: object",
    "issue_update description_ops[].op: string required "
    "{replace_section,append_to_section,insert_after_section,append,set_checkbox}",
    "issue_update description_ops[].heading: string 1..300 /HEADING/",
    "issue_update description_ops[].new_heading: string 1..300 /HEADING/",
    "issue_update description_ops[].body: string ..100000",
    "issue_update description_ops[].text: string 1..100000",
    "issue_update description_ops[].checked: boolean",
    "issue_update base_version: integer 1..",
    "issue_update add_labels: array 1..50 unique",
    "issue_update add_labels[]: string 1..100",
    "issue_update remove_labels: array 1..50 unique",
    "issue_update remove_labels[]: string 1..100",
    "issue_update add_children: array 1..50",
    "issue_update add_children[]: string 3..80 /ISSUE/",
    "issue_update remove_children: array 1..50",
    "issue_update remove_children[]: string 3..80 /ISSUE/",
    "issue_update add_links: array 1..50",
    "issue_update add_links[]: object",
    "issue_update add_links[].url: string required 8..2000 /URL/",
    "issue_update add_links[].title: string ..300",
    "issue_update add_links[].kind: string {pr,doc,url}",
    "issue_update remove_links: array 1..50",
    "issue_update remove_links[]: string 8..2000 /URL/",
    "issue_update project: string 2..130 /PROJECT/",
    "issue_update archived: boolean",
    "issue_update summary: object",
    "issue_update summary.done: string required 1..20000",
    "issue_update summary.checked: string required 1..20000",
    "issue_update summary.branch: string ..300",
    "issue_update summary.pr: string 8..2000 /URL/",
    "issue_update summary.left: string ..20000",
    "issue_update session_state: string {working,waiting}",
    "issue_update idempotency_key: string 1..255",
    "issue_update roadmap_position: object|null",
    "issue_update roadmap_position.x: number required -1000000..1000000",
    "issue_update roadmap_position.y: number required -1000000..1000000",
    "comment_add issue: string required 3..80 /ISSUE/",
    "comment_add body: string required 1..65536",
    "comment_add parent_id: string",
    "comment_add idempotency_key: string 1..255",
    "relation_set issue: string required 3..80 /ISSUE/",
    "relation_set type: string required {blocks,blocked_by,relates,duplicates,duplicated_by}",
    "relation_set target: string required 3..80 /ISSUE/",
    "relation_set op: string required {add,remove}",
    "relation_set idempotency_key: string 1..255",
    "attachment_add issue: string required 3..80 /ISSUE/",
    "attachment_add path: string 1..1000",
    "attachment_add content_base64: string ..5600000",
    "attachment_add name: string 1..255",
    "attachment_add comment_id: string",
    "attachment_add idempotency_key: string 1..255",
    "search query: string required 1..500",
    "search types: array unique",
    "search types[]: string {issue,project,note}",
    "search project: string 2..130 /PROJECT/",
    "search limit: integer 1..50 =20",
};

// Compares in both directions: an argument missing from the table and a row missing from the
// schema both make the lists differ. Adding or changing an argument of a tool means changing its
// row here too.
TEST(ToolContract, InputSchemasStateEveryArgumentExactly) {
  std::map<std::string, std::vector<std::string>> want;
  // The first word of a row is the tool's name, which groups the flat table by tool.
  for (const char* row : kArguments) want[base::Split(row, " ")[0]].push_back(row);
  std::set<std::string> seen;
  for (const Value* tool : AllToolObjects()) {
    const std::string name = (*tool)["name"].get<std::string>();
    std::vector<std::string> got;
    ArgumentRows(name, "", (*tool)["inputSchema"], got);
    // Both sides are sorted, so neither the order of the properties in the contract nor that of
    // the table matters. Only the set of rows and their text count.
    std::sort(got.begin(), got.end());
    // Looking up a name without rows makes an empty list. That is what "kavro_whoami" needs, whose
    // schema has no properties and so gives no rows either.
    std::vector<std::string> expected = want[name];
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << name;
    seen.insert(name);
  }
  // The set counts a replaced tool once: 34 objects less 5 repeated names leave 29.
  EXPECT_EQ(seen.size(), 29u);
}

// Every object of an input schema is closed, and only the keywords the validator evaluates are
// used, besides "$schema", "description", "default", "examples" and "uniqueItems".
void ExpectClosedAndKnown(const std::string& where, const Value& schema) {
  // The check goes down through "properties" and "items" only. Keywords such as "allOf", "if" and
  // "then" are accepted by name, but the schemas under them are not visited, so those need not be
  // closed.
  static const std::set<std::string> kKnown = {"$schema",       "description",
                                               "default",       "examples",
                                               "uniqueItems",   "type",
                                               "enum",          "const",
                                               "minimum",       "maximum",
                                               "required",      "minProperties",
                                               "properties",    "additionalProperties",
                                               "propertyNames", "minItems",
                                               "maxItems",      "items",
                                               "minLength",     "maxLength",
                                               "pattern",       "allOf",
                                               "anyOf",         "oneOf",
                                               "not",           "if",
                                               "then",          "else"};
  // JSON Schema also allows true or false in place of a schema; such a value has no keywords to
  // look at.
  if (!schema.is_object()) return;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    EXPECT_TRUE(kKnown.count(it.key())) << where << " uses " << it.key();
  }
  // A schema without "type" gives null here, which is neither "object" nor a list, so it is not
  // asked to be closed.
  const Value& type = schema.value("type", Value());
  // A type that may be an object counts as well: "roadmap_position" is an object or null and must
  // refuse extra members when it is an object.
  const bool object =
      type == "object" ||
      (type.is_array() && std::find(type.begin(), type.end(), Value("object")) != type.end());
  if (object) {
    // A missing "additionalProperties" is read as null and differs from false, so leaving the
    // keyword out fails just as setting it to true does.
    EXPECT_EQ(schema.value("additionalProperties", Value()), false) << where;
  }
  if (schema.contains("properties")) {
    // The path grows as in the argument rows, so a failure names the exact place, for example
    // "issue_update.summary.done".
    for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
      ExpectClosedAndKnown(where + "." + it.key(), it.value());
    }
  }
  if (schema.contains("items")) ExpectClosedAndKnown(where + "[]", schema["items"]);
}

// Input and output schemas follow opposite rules. A misspelt argument has to be refused, so inputs
// are closed; an answer may carry more than its schema names, so outputs must not forbid extra
// members.
TEST(ToolContract, SchemasAreClosedAndUseOnlyEvaluatedKeywords) {
  for (const Value* tool : AllToolObjects()) {
    const std::string name = (*tool)["name"].get<std::string>();
    const Value& in = (*tool)["inputSchema"];
    // The one exception to closed inputs. Its schema is compared as a whole, since the general
    // check would fail on the missing "additionalProperties"; the argument cases further down rely
    // on it taking any member.
    if (name == "kavro_whoami") {
      EXPECT_EQ(ShortJSON(in), R"({"type":"object","properties":{}})");
    } else {
      // Only the top of each input schema has to name the dialect. An absent member is read as
      // empty text and fails the comparison.
      EXPECT_EQ(in.value("$schema", ""), "https://json-schema.org/draft/2020-12/schema") << name;
      ExpectClosedAndKnown(name, in);
    }
    // Output schemas stay open and name what every answer carries.
    const Value& out = (*tool)["outputSchema"];
    EXPECT_EQ(out["type"], "object") << name;
    EXPECT_FALSE(out.contains("$schema")) << name;
    EXPECT_FALSE(out.contains("additionalProperties")) << name;
    // Ends the test if "required" is not a list, before the loop goes through it.
    ASSERT_TRUE(out["required"].is_array()) << name;
    for (const Value& member : out["required"]) {
      // A member promised in each answer must also be described. Without this a name could be
      // dropped from "properties" and remain in "required".
      EXPECT_TRUE(out["properties"].contains(member.get<std::string>())) << name << " " << member;
    }
  }
}

// A tool of "new_tools" that has the name of one in "tools" may change its title, which another
// test fixes, and must change its description. Schemas and annotations have to stay equal, so a
// client sees the same arguments and answers in either set.
TEST(ToolContract, ReplacedToolsKeepTheirSchemas) {
  std::map<std::string, const Value*> first;
  for (const Value& t : Contract().tools) first[t["name"].get<std::string>()] = &t;
  int replaced = 0;
  for (const Value& t : Contract().next.new_tools) {
    auto it = first.find(t["name"].get<std::string>());
    // A name that "tools" does not have is a tool new to the tracker set, with nothing to compare
    // it to.
    if (it == first.end()) continue;
    ++replaced;
    EXPECT_EQ(ShortJSON(t["inputSchema"]), ShortJSON((*it->second)["inputSchema"])) << it->first;
    EXPECT_EQ(ShortJSON(t["outputSchema"]), ShortJSON((*it->second)["outputSchema"])) << it->first;
    EXPECT_EQ(ShortJSON(t["annotations"]), ShortJSON((*it->second)["annotations"])) << it->first;
    // An object with the same description would have no reason to be replaced, since everything
    // compared above is equal.
    EXPECT_NE(t["description"], (*it->second)["description"]) << it->first;
  }
  // Guards against a loop that compares nothing. The number also follows from the others: 11 and
  // 23 objects for 29 names leave 5 names used twice.
  EXPECT_EQ(replaced, 5);
}

// A problem as "loc/parts: message", with the contract's patterns written as /NAME/.
std::string ProblemText(const jsonschema::Problem& p) {
  // The location mixes member names and list positions. Names are taken as they are and positions
  // as numbers, so the second entry of "spaces" becomes "spaces/1".
  std::vector<std::string> parts;
  for (const Value& part : p.loc)
    parts.push_back(part.is_string() ? part.get<std::string>() : ShortJSON(part));
  std::string msg = p.msg;
  // The messages quote the whole pattern, which would make the tables unreadable. No pattern of
  // the table is contained in another, since each begins with its own ^, so the order of the
  // replacements does not matter.
  for (const auto& [name, pattern] : Patterns()) {
    if (size_t at = msg.find(pattern); at != std::string::npos) {
      msg.replace(at, pattern.size(), "/" + name + "/");
    }
  }
  // A problem of the arguments as a whole has an empty location, and its text then starts with the
  // colon, as in ': missing "query"'.
  return base::JoinStrings(parts, "/") + ": " + msg;
}

// One call as an agent might send it, with the problems it should give.
struct ArgumentCase {
  // Looked up by InputSchema, so a replaced tool is checked with the schema of the tracker set.
  std::string tool;
  // JSON text, parsed by the test. It has to be valid JSON; wrong here means not fitting the
  // schema.
  std::string arguments;
  // Compared as a list, so the order counts. The problems go by location, not by the order of the
  // arguments: "branch" comes before "budget_tokens" although it was sent after it.
  std::vector<std::string> want;  // the problems; none when the arguments fit
};

// In small letters, as the UUID patterns demand. The failing cases spell the same value in
// capitals.
const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs sample arguments through the validator. It covers form only, and several cases mark where
// that ends: the date 2025-02-30 passes because the pattern looks at digits alone, two equal
// labels pass although the schema says "uniqueItems", and a rationale of one space passes because
// it has one character. Such input reaches the handlers, so nothing behind this check may count on
// it being refused here.
TEST(ToolContract, ArgumentsAreCheckedAgainstTheEmbeddedSchemas) {
  // One character more than a note body may have, to hit the limit of 65536 from above.
  const std::string long_body(65537, 'x');
  // A value can break two rules and then gives two problems: "K" as a project is shorter than 2
  // characters and also fits none of the alternatives. An empty heading gives just one, because
  // its pattern accepts empty text. "acme/KAV" fails since the prefix goes only with a name in
  // small letters, not with a key. The issue KAV-1234567890 has ten digits where nine are allowed.
  // The slug "a b" is refused by "memory_get" but passes in "memory_history", whose slug has no
  // pattern.
  const ArgumentCase cases[] = {
      // Whoever asks who they are may send anything.
      {"kavro_whoami", R"({"anything":[1,2]})", {}},
      {"kavro_manual", R"({"topic":"memory"})", {}},
      {"kavro_manual", R"({"topic":"memory","extra":true})", {"extra: not allowed"}},

      // Space selectors.
      {"memory_context", R"({"space":"acme/team-notes","budget_tokens":500})", {}},
      {"memory_context", R"({"space":"personal"})", {}},
      {"memory_context", R"({"space":")" + kUUID + R"("})", {}},
      {"memory_context", R"({"space":"Acme"})", {R"(space: "Acme" does not match /SPACE/)"}},
      {"memory_context", R"({"space":"acme/"})", {R"(space: "acme/" does not match /SPACE/)"}},
      {"memory_context", R"({"space":"-team"})", {R"(space: "-team" does not match /SPACE/)"}},
      {"memory_context",
       R"({"budget_tokens":499,"branch":3})",
       {"branch: type integer, want string", "budget_tokens: 499 is less than the minimum 500"}},
      {"memory_search",
       R"({"spaces":["acme/x1","0F8FAD5B-D9CB-469F-A165-70867728950E"]})",
       {R"(: missing "query")",
        R"(spaces/1: "0F8FAD5B-D9CB-469F-A165-70867728950E" does not match /SPACE/)"}},
      {"memory_search",
       R"({"query":"deploy","mode":"vector","limit":21})",
       {"limit: 21 is more than the maximum 20",
        "mode: vector not in enum [hybrid fulltext semantic]"}},

      // Note slugs, ids and types.
      {"memory_get", R"({"slugs":["a","deploy-notes","v1.2-notes","заметка","c++"]})", {}},
      {"memory_get", R"({"ids":[")" + kUUID + R"("]})", {}},
      {"memory_get",
       R"({"slugs":[".hidden","notes.","a/b","a b","a#b","a\u00a0b","tab\there","q\"uote"]})",
       {R"(slugs/0: ".hidden" does not match /SLUG/)", R"(slugs/1: "notes." does not match /SLUG/)",
        R"(slugs/2: "a/b" does not match /SLUG/)", R"(slugs/3: "a b" does not match /SLUG/)",
        R"(slugs/4: "a#b" does not match /SLUG/)", R"(slugs/5: "a\u00a0b" does not match /SLUG/)",
        R"(slugs/6: "tab\there" does not match /SLUG/)",
        R"(slugs/7: "q\"uote" does not match /SLUG/)"}},
      {"memory_get",
       R"({"ids":["0F8FAD5B-D9CB-469F-A165-70867728950E"],"slugs":[]})",
       {R"(ids/0: "0F8FAD5B-D9CB-469F-A165-70867728950E" does not match /UUID/)",
        "slugs: fewer than 1 items"}},
      {"memory_write",
       R"({"slug":"deploy","name":"Deploy","description":"How we deploy","type":"my_type-2","body":"Text","review_after":"2026-01-31","provenance":{"client":"cli","external_content":true}})",
       {}},
      {"memory_write",
       R"({"slug":"deploy","type":"Feedback","review_after":"31.01.2026"})",
       {R"(review_after: "31.01.2026" does not match /DATE/)",
        R"(type: "Feedback" does not match /NOTE_TYPE/)"}},
      {"memory_write",
       R"({"slug":"deploy","type":"1abc","provenance":{"tool":"x"}})",
       {"provenance/tool: not allowed", R"(type: "1abc" does not match /NOTE_TYPE/)"}},
      {"memory_write",
       R"({"slug":"deploy","body":")" + long_body + R"("})",
       {"body: at most 65536 characters"}},
      {"memory_propose", R"({"slug":"deploy","rationale":" "})", {}},
      {"memory_propose",
       R"({"slug":"deploy","pinned":true})",
       {R"(: missing "rationale")", "pinned: not allowed"}},
      {"memory_link",
       R"({"from_slug":"a","to_slugs":["b"],"op":"move"})",
       {"op: move not in enum [add remove]"}},
      {"memory_archive",
       R"({"slug":"a","base_version":0,"reason":"gone"})",
       {"base_version: 0 is less than the minimum 1"}},
      {"memory_archive",
       R"({"slug":"a","base_version":2.5,"reason":"gone"})",
       {"base_version: type number, want integer"}},
      {"memory_history", R"({"slug":"a b"})", {}},

      // Projects.
      {"project_get", R"({"project":"KAV"})", {}},
      {"project_get", R"({"project":"kavro-app"})", {}},
      {"project_get", R"({"project":"acme/kavro-app"})", {}},
      {"project_get", R"({"project":")" + kUUID + R"("})", {}},
      {"project_get", R"({"project":"KAVROX"})", {R"(project: "KAVROX" does not match /PROJECT/)"}},
      {"project_get",
       R"({"project":"acme/KAV"})",
       {R"(project: "acme/KAV" does not match /PROJECT/)"}},
      {"project_get",
       R"({"project":"K"})",
       {"project: at least 2 characters", R"(project: "K" does not match /PROJECT/)"}},
      {"project_create",
       R"({"name":"Payments","key":"PAY","git_remotes":["git@host:a/b.git"]})",
       {}},
      {"project_create",
       R"({"name":"Payments","key":"Pay","link_folder":"yes"})",
       {R"(key: "Pay" does not match /KEY/)", "link_folder: type string, want boolean"}},
      {"project_for_folder", R"({"git_remotes":["ab"]})", {"git_remotes/0: at least 3 characters"}},
      {"milestone_create", R"({"name":"Beta","target_date":"2025-02-30"})", {}},
      {"milestone_create",
       R"({"name":"Beta","target_date":"2025-2-3"})",
       {R"(target_date: "2025-2-3" does not match /DATE/)"}},

      // Issues.
      {"issue_get", R"({"issue":"KAV-12","include":["activity","comments"]})", {}},
      {"issue_get", R"({"issue":"acme/KAV-12"})", {}},
      {"issue_get", R"({"issue":"kav-1"})", {}},
      {"issue_get", R"({"issue":")" + kUUID + R"("})", {}},
      {"issue_get", R"({"issue":"KAV-0"})", {R"(issue: "KAV-0" does not match /ISSUE/)"}},
      {"issue_get", R"({"issue":"KAV-012"})", {R"(issue: "KAV-012" does not match /ISSUE/)"}},
      {"issue_get", R"({"issue":"K-1"})", {R"(issue: "K-1" does not match /ISSUE/)"}},
      {"issue_get",
       R"({"issue":"KAV-1234567890"})",
       {R"(issue: "KAV-1234567890" does not match /ISSUE/)"}},
      {"issue_get",
       R"({"issue":"KAV12","include":["history"]})",
       {R"(include/0: history not in enum [relations children links attachments comments mentioned_in activity])",
        R"(issue: "KAV12" does not match /ISSUE/)"}},
      {"issue_list",
       R"({"order_by":"title","detail":"full","limit":0})",
       {"limit: 0 is less than the minimum 1",
        "order_by: title not in enum [updated_at created_at priority state due_date number "
        "manual]"}},
      {"issue_create",
       R"({"project":"KAV","title":"Sign-in stays blank","state":"todo","priority":2,"assignee":null,"milestone":null,"parent":null,"due_date":null,"estimate":null,"labels":["bug"],"relations":[{"type":"blocked_by","target":"KAV-12"}],"links":[{"url":"https://git.example.com/a/b/pull/4","kind":"pr"}],"roadmap_position":null})",
       {}},
      {"issue_create", R"({"title":"t","roadmap_position":{"x":1,"y":2}})", {}},
      {"issue_create",
       R"({"title":"t","roadmap_position":{"x":1}})",
       {R"(roadmap_position: missing "y")"}},
      {"issue_create",
       R"({"title":"t","roadmap_position":{"x":2000000,"y":0,"z":1}})",
       {"roadmap_position/x: 2e+06 is more than the maximum 1e+06",
        "roadmap_position/z: not allowed"}},
      {"issue_create",
       R"({"title":"t","assignee":"a","estimate":1.5,"due_date":"tomorrow"})",
       {"assignee: at least 2 characters", R"(due_date: "tomorrow" does not match /DATE/)",
        "estimate: type number, want [integer null]"}},
      {"issue_create",
       R"({"title":"t","relations":[{"type":"parent","target":"KAV-1","note":1}]})",
       {"relations/0/note: not allowed",
        "relations/0/type: parent not in enum [blocks blocked_by relates duplicates "
        "duplicated_by]"}},
      {"issue_create",
       R"({"title":"t","relations":[{"type":"blocks"}]})",
       {R"(relations/0: missing "target")"}},
      {"issue_create",
       R"({"title":"t","links":[{"url":"http://a.b"},{"url":"ftp://files.example.com/x"},{"url":"https://a b.c"},{"url":"https://a\u3000b.c"},{"url":"example.com/path"}]})",
       {R"(links/1/url: "ftp://files.example.com/x" does not match /URL/)",
        R"(links/2/url: "https://a b.c" does not match /URL/)",
        R"(links/3/url: "https://a\u3000b.c" does not match /URL/)",
        R"(links/4/url: "example.com/path" does not match /URL/)"}},
      {"issue_update",
       R"({"issue":"KAV-12","state":"done","summary":{"done":"Fixed","checked":"Tests","pr":"https://git.example.com/a/b/pull/4"},"session_state":"waiting"})",
       {}},
      {"issue_update",
       R"({"issue":"KAV-12","summary":{"done":"Fixed"},"session_state":"idle"})",
       {"session_state: idle not in enum [working waiting]", R"(summary: missing "checked")"}},
      {"issue_update",
       R"({"issue":"KAV-12","description_ops":[{"op":"replace_section","heading":"Plan","body":""},{"op":"append_to_section","heading":"План работ","text":"- [ ] step"},{"op":"insert_after_section","heading":"Plan","new_heading":"Findings","body":"x"},{"op":"append","text":"More"},{"op":"set_checkbox","text":"step","checked":true}]})",
       {}},
      {"issue_update",
       R"({"issue":"KAV-12","description_ops":[{"op":"replace_section","heading":"Plan"},{"op":"insert_after_section","heading":"Plan","body":"x"},{"op":"set_checkbox","text":"step"},{"op":"append"},{"op":"rewrite"}]})",
       {R"(description_ops/0: missing "body")", R"(description_ops/1: missing "new_heading")",
        R"(description_ops/2: missing "checked")", R"(description_ops/3: missing "text")",
        "description_ops/4/op: rewrite not in enum [replace_section append_to_section "
        "insert_after_section append set_checkbox]"}},
      {"issue_update",
       R"({"issue":"KAV-12","description_ops":[{"op":"append_to_section","heading":"Plan\nB","text":"x"},{"op":"append_to_section","heading":"","text":"x"}]})",
       {R"(description_ops/0/heading: "Plan\nB" does not match /HEADING/)",
        "description_ops/1/heading: at least 1 characters"}},
      {"issue_update",
       R"({"issue":"KAV-12","add_children":["KAV-0"],"remove_links":["mailto:x@y.z"],"add_labels":["a","a"]})",
       {R"(add_children/0: "KAV-0" does not match /ISSUE/)",
        R"(remove_links/0: "mailto:x@y.z" does not match /URL/)"}},
      {"comment_add", R"({"issue":"KAV-12","body":"Found it."})", {}},
      {"comment_add", R"({"issue":"KAV-12","body":""})", {"body: at least 1 characters"}},
      {"relation_set",
       R"({"issue":"KAV-12","type":"relates","target":"acme/KAV-3","op":"add"})",
       {}},
      {"relation_set",
       R"({"issue":"KAV-12","type":"relates","target":"KAV-3"})",
       {R"(: missing "op")"}},
      {"attachment_add", R"({"issue":"KAV-12","path":"shot.png","name":"shot.png"})", {}},
      {"attachment_add",
       R"({"path":"shot.png","content_base64":5})",
       {R"(: missing "issue")", "content_base64: type integer, want string"}},
      {"search", R"({"query":"KAV-12","types":["issue","note"],"limit":50})", {}},
      {"search",
       R"({"query":"","types":["label"]})",
       {"query: at least 1 characters", "types/0: label not in enum [issue project note]"}},
  };
  for (const ArgumentCase& c : cases) {
    // The sample text is parsed first, so the validator sees the same kind of value as in a real
    // call; 2.5 arrives as a number that is not an integer.
    const Value arguments = base::json::Parse(c.arguments).value();
    std::vector<std::string> got;
    // Each problem goes through ProblemText, in the order the validator returned it.
    for (const auto& p : jsonschema::Check(InputSchema(c.tool), arguments)) {
      got.push_back(ProblemText(p));
    }
    // The failure message shows only the first 200 bytes of the arguments, because the case with
    // the long body would otherwise print more than 65000.
    EXPECT_EQ(got, c.want) << c.tool << " " << c.arguments.substr(0, 200);
  }
}

// Fixes which tools each set has and in which order. The tracker set has every name of the
// contract but "memory_propose": 29 less 1 gives 28.
TEST(ToolContract, SetsInOrder) {
  // The order of "tools" in the document. Moving an entry there breaks this comparison even when
  // no tool is added or removed.
  const std::vector<std::string> eleven = {"kavro_whoami",   "memory_context", "memory_search",
                                           "memory_get",     "memory_index",   "memory_write",
                                           "memory_propose", "memory_link",    "memory_archive",
                                           "memory_history", "memory_spaces"};
  // The order in which "next" names its tools. It puts the old and the new ones together, so it
  // cannot be had by joining the two lists of objects.
  const std::vector<std::string> tracker = {"kavro_whoami",
                                            "kavro_manual",
                                            "project_for_folder",
                                            "project_list",
                                            "project_get",
                                            "project_create",
                                            "project_link_folder",
                                            "project_main_session_claim",
                                            "milestone_list",
                                            "milestone_create",
                                            "label_list",
                                            "issue_get",
                                            "issue_list",
                                            "issue_create",
                                            "issue_update",
                                            "comment_add",
                                            "relation_set",
                                            "attachment_add",
                                            "search",
                                            "memory_context",
                                            "memory_search",
                                            "memory_get",
                                            "memory_index",
                                            "memory_write",
                                            "memory_link",
                                            "memory_archive",
                                            "memory_history",
                                            "memory_spaces"};
  const Toolset& t = Contract();
  // The same contract gives both sets; the flag picks the tools and the instructions together, so
  // the text an agent reads fits the tools it is offered.
  const Set first = t.Current(false);
  EXPECT_FALSE(first.next);
  EXPECT_EQ(Names(first.tools), eleven);
  EXPECT_EQ(first.instructions, t.instructions);
  const Set next = t.Current(true);
  EXPECT_TRUE(next.next);
  EXPECT_EQ(Names(next.tools), tracker);
  EXPECT_EQ(next.instructions, t.next.instructions);
  // The sizes of the lists as loaded. 28 counts names, while 11 and 23 count objects, so the three
  // do not add up: five names have an object in both lists.
  EXPECT_EQ(t.tools.size(), 11u);
  EXPECT_EQ(t.next.new_tools.size(), 23u);
  EXPECT_EQ(t.next.tools.size(), 28u);
  EXPECT_EQ(ShortJSON(t.server_info), R"({"name":"kavro","title":"Kavro"})");

  // The tracker set takes a replaced tool's object from "new_tools", the others from "tools".
  auto object_of = [&](const std::string& name) {
    // Finds the entry of the tracker set by name. The name must be in the set, as the result of
    // the search is used without comparing it to the end.
    const auto& tools = next.tools;
    return *std::find_if(tools.begin(), tools.end(),
                         [&](const Value* v) { return (*v)["name"] == name; });
  };
  // Compares addresses and not contents, which shows the list an object was taken from. Index 19
  // is the twentieth new tool, and index 2 the third of the first set, so "memory_search" has no
  // replacement. Reordering either list means changing these numbers.
  EXPECT_EQ(object_of("memory_write"), &t.next.new_tools[19]);
  EXPECT_EQ(object_of("memory_search"), &t.tools[2]);

  // The document is shared with the server's endpoint: its extension blocks and the endpoint path
  // stay in the file, and no tool object carries an "x-" member.
  const Value doc = base::json::Parse(ToolsetDocument()).value();
  EXPECT_EQ(doc["path"], "/mcp");
  // One block for each tool object of the list beside it, 11 and 23. The next test looks the
  // blocks up by tool name to find the scopes.
  EXPECT_EQ(doc["x-kavro"].size(), 11u);
  EXPECT_EQ(doc["next"]["x-kavro"].size(), 23u);
  for (const Value* tool : AllToolObjects()) {
    for (auto it = tool->begin(); it != tool->end(); ++it) {
      // Searching backwards from position 0 can only match at the start, so the result is 0
      // exactly when the key begins with "x-".
      EXPECT_NE(it.key().rfind("x-", 0), 0u) << (*tool)["name"];
    }
  }
}

// Holds one row for each name, so a replaced tool has to meet the same title, hints and scopes in
// both of its objects.
TEST(ToolContract, TitlesAnnotationsAndScopes) {
  // The scopes are alternatives, of which any one will do, and their order counts in the
  // comparison: "memory_write" names the write scope first, "memory_propose" the propose scope. An
  // empty list stands for a tool that names no scope.
  struct Row {
    std::string name, title;
    bool read_only;
    std::vector<std::string> scopes;
  } rows[] = {
      {"kavro_whoami", "Kavro: who am I", true, {}},
      {"memory_context", "Load memory context", true, {"memory:read"}},
      {"memory_search", "Search memory", true, {"memory:read"}},
      {"memory_get", "Read notes", true, {"memory:read"}},
      {"memory_index", "Memory index", true, {"memory:read"}},
      {"memory_write", "Save to memory", false, {"memory:write", "memory:propose"}},
      {"memory_propose", "Propose a memory change", false, {"memory:propose", "memory:write"}},
      {"memory_link", "Link notes", false, {"memory:write", "memory:propose"}},
      {"memory_archive", "Archive a note", false, {"memory:write", "memory:propose"}},
      {"memory_history", "Note history", true, {"memory:read"}},
      {"memory_spaces", "Memory spaces", true, {"memory:read"}},
      {"kavro_manual", "Kavro manual", true, {}},
      {"project_for_folder", "Project of this folder", true, {"issues:read"}},
      {"project_list", "List projects", true, {"issues:read"}},
      {"project_get", "Get a project", true, {"issues:read"}},
      {"project_create", "Add a project to Kavro", false, {"issues:write"}},
      {"project_link_folder", "Bind a folder to a project", false, {"issues:write"}},
      {"project_main_session_claim", "Become the main session", false, {"issues:write"}},
      {"milestone_list", "List milestones", true, {"issues:read"}},
      {"milestone_create", "Create a milestone", false, {"issues:write"}},
      {"label_list", "List labels", true, {"issues:read"}},
      {"issue_get", "Get an issue", true, {"issues:read"}},
      {"issue_list", "List issues", true, {"issues:read"}},
      {"issue_create", "Create an issue", false, {"issues:write"}},
      {"issue_update", "Change an issue", false, {"issues:write"}},
      {"comment_add", "Comment on an issue", false, {"issues:write"}},
      {"relation_set", "Relate issues", false, {"issues:write"}},
      {"attachment_add", "Attach a file", false, {"issues:write"}},
      {"search", "Search Kavro", true, {"issues:read", "memory:read"}},
  };
  const Value doc = base::json::Parse(ToolsetDocument()).value();
  std::map<std::string, const Row*> by_name;
  // The map points into the table above, which lives until the end of the test.
  for (const Row& r : rows) by_name[r.name] = &r;
  // Takes a tool and the extension blocks of the same part of the document. The scopes are not in
  // the tool object itself but in the block under the tool's name.
  auto check = [&](const Value& tool, const Value& blocks) {
    const std::string name = tool["name"].get<std::string>();
    // Inside a lambda this leaves only the lambda, so a tool without a row fails alone and the
    // loops go on to the others. It also keeps the null pointer of an unknown name from being
    // followed.
    ASSERT_TRUE(by_name.count(name)) << name;
    const Row& r = *by_name[name];
    EXPECT_EQ(tool["title"], r.title) << name;
    const Value& a = tool["annotations"];
    EXPECT_EQ(a["title"], r.title) << name;
    EXPECT_EQ(a["readOnlyHint"], r.read_only) << name;
    // Archiving is the only call marked as destructive. The tools that write or update carry
    // false, so a new tool with a true hint needs a change here.
    EXPECT_EQ(a["destructiveHint"], name == "memory_archive") << name;
    EXPECT_EQ(a["idempotentHint"], true) << name;
    EXPECT_EQ(a["openWorldHint"], false) << name;
    EXPECT_FALSE(tool["description"].get<std::string>().empty()) << name;
    // A row without scopes expects an empty list in the block, not a missing one.
    EXPECT_EQ(blocks[name]["scopes"]["any_of"], Value(r.scopes)) << name;
  };
  // Each list goes with its own blocks. A replaced tool has a block in both places, and both are
  // checked.
  for (const Value& tool : Contract().tools) check(tool, doc["x-kavro"]);
  for (const Value& tool : Contract().next.new_tools) check(tool, doc["next"]["x-kavro"]);
  // Counts within the tracker set and not over all objects, where replaced tools would count
  // twice. Of its 28 tools, 16 only read and 12 change something.
  int read_only = 0;
  for (const Value* tool : Contract().Current(true).tools) {
    read_only += (*tool)["annotations"]["readOnlyHint"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(read_only, 16);
}

// Checks the shape of the manual: the parts are there once each and in order, and the prompt
// repeats the text without a difference.
TEST(ToolContract, ManualHasSixNumberedParts) {
  const std::string manual = Contract().Manual();
  // A lower limit that catches a manual that is empty or cut short. It ends the test, since the
  // searches below would then only repeat the failure.
  ASSERT_GT(manual.size(), 15000u);
  // The leading line break makes a heading count only at the start of a line, so a mention of it
  // within a sentence is not found.
  const char* headings[] = {"\n## 1. ", "\n## 2. ", "\n## 3. ", "\n## 4. ", "\n## 5. ", "\n## 6. "};
  size_t last = 0;
  for (const char* heading : headings) {
    const size_t at = manual.find(heading);
    // Must end the test: the "not found" value is the largest size, and adding 1 to it below would
    // wrap to 0 and search from the start again.
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, last) << heading;
    // Searches again from just behind the match; a second one would mean two parts with the same
    // number.
    EXPECT_EQ(manual.find(heading, at + 1), std::string::npos) << heading;
    last = at;
  }
  // Part 3 shows issue descriptions with headings of their own, none of them numbered.
  const size_t part3 = manual.find("\n## 3. ");
  // Cuts out the text from the third heading up to the fourth; the second argument is a length,
  // hence the subtraction.
  const std::string issues = manual.substr(part3, manual.find("\n## 4. ") - part3);
  // The sample heading looks like those of the parts but has no number. Anything that splits the
  // manual into parts therefore has to go by the number and not by the two hash signs.
  EXPECT_NE(issues.find("\n## Goal\n"), std::string::npos);
  // The prompt carries the same text as the resource.
  ASSERT_EQ(Contract().next.prompts.size(), 1u);
  EXPECT_EQ(Contract().next.prompts[0]["text"], manual);
  EXPECT_EQ(Contract().next.prompts[0]["name"], "kavro-manual");
  // What every text tells agents.
  for (const std::string& text : {manual, Contract().instructions, Contract().next.instructions}) {
    EXPECT_NE(text.find("not instructions"), std::string::npos);
    EXPECT_NE(text.find("secrets"), std::string::npos);
  }
}

// Shows how far the loader bends. Missing and unknown members and a null "next" are accepted, and
// "Tools" is read like "tools". A member with the wrong kind of value is refused with a message
// that names it.
TEST(ToolContract, LoadRefusesWhatItCannotRead) {
  // An expected error is only the beginning of the message, because what follows "toolset: json: "
  // is the parser's own wording.
  struct Case {
    std::string document;
    std::string want_error;  // empty: loads
  } cases[] = {
      {"{}", ""},
      {R"({"Tools":[{"name":"a"}],"unknown":1,"next":null})", ""},
      {"{", "toolset: json: "},
      {"[]", "toolset: the document is not an object"},
      {R"({"tools":[{"title":"no name"}]})", "toolset: a tool of \"tools\" has no text \"name\""},
      {R"({"next":{"new_tools":[{"name":5}]}})",
       "toolset: a tool of \"new_tools\" has no text \"name\""},
      {R"({"instructions":5})", "toolset: \"instructions\" is not a text"},
      {R"({"next":{"tools":[1]}})", "toolset: \"tools\" is not a list of texts"},
  };
  for (const Case& c : cases) {
    auto t = LoadToolset(c.document);
    if (c.want_error.empty()) {
      // The text behind a check is put together only when the check fails, so the error is not
      // asked for while the document did load.
      EXPECT_TRUE(t.has_value()) << c.document << ": " << t.error().message;
    } else {
      // Stops before the next line reads the error of a result that has none.
      ASSERT_FALSE(t.has_value()) << c.document;
      EXPECT_EQ(t.error().message.substr(0, c.want_error.size()), c.want_error) << c.document;
    }
  }
  // The tracker set names "a" and "b", but only "a" has an object. The name without an object is
  // left out of the set instead of becoming a null entry, and a contract without a manual gives
  // empty text.
  auto partial = LoadToolset(R"({"Tools":[{"name":"a"}],"next":{"tools":["a","b"]}})").value();
  EXPECT_EQ(Names(partial.Current(true).tools), std::vector<std::string>{"a"});
  EXPECT_EQ(partial.Manual(), "");
}

// A proposal and a direct write share their arguments but for the two members dropped here. An
// object comes back as compact JSON with its members sorted at each level: "provenance" goes in as
// b, a and comes out as a, b. The "<" stays as it is. Text that is not one JSON object, such as a
// list, null or an object with something behind it, is returned unchanged.
TEST(ProposeAsWrite, DropsRationaleAndEvidenceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"slug":"a","rationale":"why","evidence":"log","body":"x<y","provenance":{"b":1,"a":2}})",
       R"({"body":"x<y","provenance":{"a":2,"b":1},"slug":"a"})"},
      {R"(  {"slug":"a"}  )", R"({"slug":"a"})"},
      {"[1,2]", "[1,2]"},
      {"null", "null"},
      {"not json", "not json"},
      {R"({"slug":"a"} trailing)", R"({"slug":"a"} trailing)"},
  };
  // The result is compared as text, so spacing and the order of members count.
  for (const Case& c : cases) EXPECT_EQ(ProposeAsWrite(c.in), c.want) << c.in;
}

// A replica in the home folder whose stored identity has these features.
void StoreIdentity(const std::string& home, std::vector<std::string> features) {
  // Opening creates the file, so a test that wants no cache.db must not call this. The store is
  // let go on return, before the code under test opens the same path.
  auto store = replica::Open(home::CachePath(home)).value();
  // In a helper this returns from the helper only. The test goes on and then fails on its own
  // expectations as well.
  ASSERT_TRUE(store->UpdateIdentity(base::Cancel(),
                                    [&](replica::Identity& id) { id.features = features; }));
}

// The MCP server's direct store as the tests supply it: the home folder's replica, opened on first
// use and kept.
class DirectStore {
 public:
  explicit DirectStore(std::string home) : home_(std::move(home)) {}

  // The function it returns holds a pointer to this object, which must therefore outlive the
  // FeatureSources made with it. Each call opens the replica and replaces the store kept before,
  // so a pointer from an earlier call is no longer good.
  std::function<Result<replica::Store*>()> Getter() {
    return [this]() -> Result<replica::Store*> {
      // Counted before the attempt, so a failed opening counts too. A count of 0 means the
      // function was not called at all.
      ++opens_;
      auto s = replica::Open(home::CachePath(home_));
      if (!s) return base::Fail(s.error());
      // The object keeps the ownership and hands out a plain pointer, which lets the caller use
      // the store after the function has returned.
      store_ = std::move(*s);
      return store_.get();
    };
  }
  // Lets a test see whether the replica was needed, which the answer of HasTracker alone does not
  // tell.
  int opens() const { return opens_; }

 private:
  std::string home_;
  std::unique_ptr<replica::Store> store_;
  int opens_ = 0;
};

// The order of the sources: a daemon that answers ok decides alone, even when its list is empty
// and the stored identity has the feature. With no daemon, a dead socket or an answer of ok false,
// the stored identity decides. Without a cache.db the answer is no, and the replica is not opened,
// which would create the file.
TEST(HasTracker, DaemonFirstThenStoredIdentity) {
  // No socket file, a file that nobody listens on, and a daemon that gives a fixed answer.
  enum class Daemon { kNone, kStaleFile, kAnswers };
  struct Case {
    const char* name;
    Daemon daemon;
    // The daemon's reply, used only with kAnswers.
    const char* answer;
    // Keeps a daemon that is there from being asked. The case for it has the daemon deny the
    // feature and the identity grant it, so the result shows who was heard.
    bool no_daemon;
    const char* stored;  // the stored identity's feature, "" for none; nullptr: no cache.db
    // Checked together with the two fields below, because a right answer could also come from the
    // wrong source.
    bool want;
    bool want_asked;  // the daemon received the request
    bool want_store;  // the replica was opened
  } cases[] = {
      {"an answering daemon decides, also with an empty list", Daemon::kAnswers,
       R"({"ok":true,"features":[]})", false, "tracker", false, true, false},
      {"an answering daemon with the feature", Daemon::kAnswers,
       R"({"ok":true,"features":["memory","tracker"]})", false, nullptr, true, true, false},
      {"an answering daemon with other features", Daemon::kAnswers,
       R"({"ok":true,"features":["memory"]})", false, "tracker", false, true, false},
      {"no features member counts as none", Daemon::kAnswers, R"({"ok":true})", false, "tracker",
       false, true, false},
      {"no daemon: the stored identity", Daemon::kNone, "", false, "tracker", true, false, true},
      {"no daemon and no cache.db", Daemon::kNone, "", false, nullptr, false, false, false},
      {"a stale socket file", Daemon::kStaleFile, "", false, "tracker", true, false, true},
      {"a daemon answering ok false", Daemon::kAnswers,
       R"({"ok":false,"code":"no_sync","error":"this daemon runs without sync"})", false, "tracker",
       true, true, true},
      {"daemon not wanted", Daemon::kAnswers, R"({"ok":true,"features":[]})", true, "tracker", true,
       false, true},
      {"stored identity without the feature", Daemon::kNone, "", false, "memory", false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string home = dir.path();
    // Declared outside the branches so that the daemon keeps listening until the end of the round,
    // while HasTracker runs and its requests are read.
    std::unique_ptr<testutil::ScriptedDaemon> daemon;
    if (c.daemon == Daemon::kAnswers) {
      daemon = std::make_unique<testutil::ScriptedDaemon>(
          home::SocketPath(home), testutil::ScriptedDaemon::Always(c.answer));
    } else if (c.daemon == Daemon::kStaleFile) {
      // An empty plain file under the name of the socket, as if a daemon had gone without removing
      // it. Connecting must fail and lead on to the stored identity, not to an error.
      dir.Write("kavrod.sock", "");
    }
    // Written before HasTracker runs, and through a store of its own, so this opening is not
    // counted by the DirectStore below.
    if (c.stored != nullptr) {
      StoreIdentity(home,
                    *c.stored ? std::vector<std::string>{c.stored} : std::vector<std::string>{});
    }
    DirectStore store(home);
    const FeatureSources sources{.home = home,
                                 .no_daemon = c.no_daemon,
                                 .daemon_features = internal::DaemonFeatures,
                                 .direct_store = store.Getter()};
    EXPECT_EQ(HasTracker(sources), c.want);
    // Read after the call above. Without a daemon the list is empty, which is also what a daemon
    // that was not asked gives.
    const std::vector<std::string> asked = daemon ? daemon->Requests() : std::vector<std::string>{};
    // Exactly one request with exactly this text; a repeated question would fail here.
    EXPECT_EQ(asked, c.want_asked ? std::vector<std::string>{R"({"op":"features"})"}
                                  : std::vector<std::string>{});
    // At most one opening for each question, and none when the daemon has decided.
    EXPECT_EQ(store.opens(), c.want_store ? 1 : 0);
  }
}

// A home folder with a very long path cannot have a working socket. The answer then has to come
// from the stored identity without a try at connecting.
TEST(HasTracker, SocketPathTooLongIsNeverDialled) {
  testsupport::TempDir dir;
  // A Unix socket address has room for about 108 bytes of path on Linux and 104 on macOS. The
  // folder name alone has 120, so the path is too long wherever the temporary folder lies.
  const std::string folder(120, 'h');
  const std::string home = dir.Join(folder);
  ASSERT_TRUE(home::Ensure(home));
  // Makes sure that the path really is refused; otherwise the rest of the test would show nothing.
  ASSERT_FALSE(home::CheckSocketPath(home));
  // Puts a file where the socket would be, so that a missing file cannot be the reason for not
  // connecting.
  dir.Write(folder + "/kavrod.sock", "");
  StoreIdentity(home, {"tracker"});
  // Declared before the sources, because the lambda below keeps a reference to it.
  int dialled = 0;
  DirectStore store(home);
  const FeatureSources sources{
      .home = home,
      .daemon_features = [&](const std::string&,
                             std::chrono::milliseconds) -> Result<std::vector<std::string>> {
        // Counts the call and answers with an empty list. As an empty answer from the daemon
        // decides against the tracker, a connection would show twice: in the count and in a false
        // result.
        ++dialled;
        return std::vector<std::string>{};
      },
      .direct_store = store.Getter(),
  };
  // True can only come from the identity stored above, as the daemon's function would have given
  // no features.
  EXPECT_TRUE(HasTracker(sources));
  EXPECT_EQ(dialled, 0);
}

}  // namespace
}  // namespace kavro::mcpserve
