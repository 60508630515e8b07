// A streaming JSON tokenizer that yields one token at a time and keeps number literals as text.
// It checks the separators (commas between items, a colon after each key) and the nesting of the
// brackets; which token may stand where (a string as key, a value after a colon) is the caller's
// to check, so a closing bracket that ends a list after a comma, or a key that is not a string, is
// handed over as a token.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavro::jsonedit {

struct Token {
  enum class Kind { kDelim, kString, kNumber, kBool, kNull };
  Kind kind = Kind::kNull;
  char delim = 0;    // kDelim: one of [ ] { }
  std::string text;  // kString: the text with escapes resolved; kNumber: the literal
  bool boolean = false;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view data) : data_(data) {}

  // Next returns the next token, or std::nullopt at the end of the input when no array or object
  // is open. Several top-level values follow each other as a stream. Errors describe the syntax
  // fault ("invalid character 'x' after array element", "unexpected end of JSON input"); nesting
  // arrays and objects deeper than base::kMaxJSONDepth is the error "exceeded max depth".
  [[nodiscard]] base::Result<std::optional<Token>> Next();

  // More reports whether another item follows in the open array or object: the next character
  // other than white space exists and is no closing bracket.
  bool More();

 private:
  enum class State {
    kValue,        // a value is expected (top level, array start, after a comma in an array)
    kArrayValue,   // after an array item: "," or "]"
    kKey,          // after "{" or a comma in an object: a key or "}"
    kColon,        // after a key: ":"
    kMemberValue,  // after ":": the member's value
    kMemberEnd,    // after a member's value: "," or "}"
  };
  struct Frame {
    char open;  // '[' or '{'
    State state;
  };

  void SkipSpace();
  State& Current() { return stack_.empty() ? top_ : stack_.back().state; }
  // Finished records that a whole value (or key) was read in the current position.
  void Finished();
  base::Status ConsumeSeparator();
  base::Result<Token> ReadToken();
  base::Result<std::string> ReadString();
  base::Result<std::string> ReadNumber();
  base::Status ReadLiteral(std::string_view word);
  base::Error Invalid(std::string_view context) const;

  std::string_view data_;
  size_t pos_ = 0;
  State top_ = State::kValue;
  std::vector<Frame> stack_;
};

}  // namespace kavro::jsonedit
