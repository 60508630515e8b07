// Unified diffs of whole texts, shown to the user before a configuration file is changed.
#pragma once

#include <string>
#include <string_view>

namespace kavro::udiff {

// Diff returns the unified diff, with three lines of context, that turns old_text into new_text,
// under the header lines "--- old_label" and "+++ new_label". Equal texts give the empty text.
// Changes separated by at most six unchanged lines share one hunk. A middle part (after the common
// first and last lines are set aside) of more than 4,000,000 old-by-new lines is shown as removed
// and re-added as a whole instead of being aligned.
std::string Diff(std::string_view old_label, std::string_view new_label, std::string_view old_text,
                 std::string_view new_text);

}  // namespace kavro::udiff
