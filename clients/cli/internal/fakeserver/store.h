// The content that clients send to the fake server to keep: attachments and memory packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::fakeserver {

// The server's shared state (internal/state.h).
struct State;

// Where memory packages are sent.
inline constexpr std::string_view kMemoryImportPath = "/v1/memory/import";

// An attachment the server holds.
struct Attachment {
  std::string id;
  std::string org;  // X-Kavro-Org of the upload
  std::string issue;
  std::string comment_id;
  std::string name;
  std::string content_type;
  std::string via;  // X-Kavro-Via of the upload
  std::string data;
};

class Store {
 public:
  explicit Store(State& state) : state_(&state) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The attachment with the id, uploaded through POST /v1/attachments or added; none when the
  // server has none.
  std::optional<Attachment> GetAttachment(std::string_view id) const;
  // AddAttachment makes the server hold an attachment, as if it had been uploaded.
  void AddAttachment(Attachment attachment);

  // SetMemoryImportReport makes POST /v1/memory/import apply every part from now on: 200 with
  // "status" "applied" and the report (a JSON object such as {"notes_created": 2}) instead of 202
  // "pending".
  void SetMemoryImportReport(std::string report);
  // AcceptMemoryImports makes POST /v1/memory/import apply every part at once, as a person
  // accepting it in the app would: each note (by its last version) becomes a memory_note row of
  // the active space whose slug the "space" query names, in the X-Kavro-Org organisation (any
  // when absent); a note of that slug there gets a new version when it differs, unless
  // "existing" is "skip". The rows go into the organisation's sync log, which is announced, and
  // the answer is 200 "applied" with a report counting the notes created, updated, unchanged and
  // skipped. A dry run ("dry_run" true) changes nothing and answers "checked" with the same
  // report; an unknown space gets 404 "space_not_found".
  void AcceptMemoryImports();

 private:
  State* state_;
};

}  // namespace kavro::fakeserver
