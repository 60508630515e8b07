// Description operations: small structured edits of an issue's Markdown description, addressed by
// section heading or checklist item. Problems never fail an edit; they become warnings.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::tracker {

struct DescriptionOp {
  // "append", "set_checkbox", "replace_section", "append_to_section" or "insert_after_section".
  std::string op;
  std::string heading;      // the addressed section; insert_after_section: the anchor
  std::string new_heading;  // insert_after_section: the heading of the new section
  std::string body;         // replace_section, insert_after_section: the section's new body
  std::string text;         // append, append_to_section: the text; set_checkbox: the item
  bool checked = false;     // set_checkbox: tick or clear
};

struct Warning {
  std::string code;  // "section_created", "checkbox_not_found" or "validation_failed"
  std::string message;
};

inline constexpr std::string_view kWarnSectionCreated = "section_created";
inline constexpr std::string_view kWarnCheckboxNotFound = "checkbox_not_found";
inline constexpr std::string_view kWarnValidationFailed = "validation_failed";

// OpsFrom reads operations from a decoded JSON value: a value that is not a list gives none,
// elements that are not objects are skipped, members of the wrong type read as empty or false.
std::vector<DescriptionOp> OpsFrom(const nlohmann::json& value);
std::vector<DescriptionOp> OpsFrom(const nlohmann::ordered_json& value);

// ToJSON is the travelling form of an operation: "op", then "heading", "new_heading", "body" and
// "text" when not empty and "checked" when true.
nlohmann::ordered_json ToJSON(const DescriptionOp& op);
// ToJSON of a warning: "code" and "message".
nlohmann::ordered_json ToJSON(const Warning& warning);

struct EditResult {
  std::string text;               // LF line ends, no outer blank lines, one final LF or empty
  std::vector<Warning> warnings;  // in the order of the operations that gave them
};

// ApplyDescriptionOps applies the operations in order to the description. It never fails.
EditResult ApplyDescriptionOps(std::string_view description, const std::vector<DescriptionOp>& ops);

}  // namespace kavro::tracker
