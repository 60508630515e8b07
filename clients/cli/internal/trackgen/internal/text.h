// The texts of generated rows: titles, descriptions and comments of words a team writes, a few of
// them in Russian, the common words more often than the rare ones.
#pragma once

#include <string>
#include <string_view>

#include "trackgen/internal/plan.h"

namespace kavro::trackgen::internal {

// A title of three to seven words, the first capitalised.
std::string Title(Dice& dice);
// A description in Markdown: paragraphs, now and then a list of checkboxes or a code block, and
// the key `mention` named in the text when it is not empty.
std::string Description(Dice& dice, std::string_view mention);
// A comment of one or two sentences.
std::string CommentBody(Dice& dice);
// The time `seconds` after kEpoch as the server writes it, with microseconds.
std::string TimeText(int64_t seconds, int micros = 0);
// The day of that time, "YYYY-MM-DD".
std::string DateText(int64_t seconds);

}  // namespace kavro::trackgen::internal
