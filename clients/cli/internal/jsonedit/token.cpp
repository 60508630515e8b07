/*
 * Turns JSON text into tokens in one forward pass, without building values. A stack of open
 * brackets remembers for each level what may come next: Next skips white space, consumes the comma
 * or colon that is due, reads one token and moves the state on. An enclosing level counts a
 * container as one finished value only when its closing bracket has been read and its own level
 * popped. Where an invalid character is met, pos_ stays on it, because the message is built from
 * that position.
 */
#include "jsonedit/token.h"

#include <cstdio>

#include "base/limits.h"
#include "base/utf8.h"

namespace kavro::jsonedit {

namespace {

// Deeper nesting is refused, so that hostile input cannot exhaust the stack of the recursive code
// that reads, compares and writes the values; configuration files stay far below it.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// D800 to DBFF are high surrogates and DC00 to DFFF low ones; only a pair of them, high then low,
// stands for a character.
bool IsSurrogate(char32_t r) { return r >= 0xD800 && r < 0xE000; }
bool IsHighSurrogate(char32_t r) { return r >= 0xD800 && r < 0xDC00; }
bool IsLowSurrogate(char32_t r) { return r >= 0xDC00 && r < 0xE000; }

// Hex4 reads four hexadecimal digits at s[at]; -1 when they are not all there.
long Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  long value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int digit = HexValue(s[i]);
    if (digit < 0) return -1;
    // For 00e9 the value runs through 0, 0, 14 and 233.
    value = value * 16 + digit;
  }
  return value;
}

base::Error UnexpectedEnd() { return base::Error("unexpected end of JSON input"); }

}  // namespace

void Tokenizer::SkipSpace() {
  while (pos_ < data_.size() && IsSpace(data_[pos_])) ++pos_;
}

base::Error Tokenizer::Invalid(std::string_view context) const {
  // Callers make sure that pos_ lies inside the input; at its end they report UnexpectedEnd
  // instead.
  const unsigned char c = static_cast<unsigned char>(data_[pos_]);
  std::string shown;
  if (c == '\'') {
    shown = R"('\'')";
  } else if (c >= 0x20 && c < 0x7f) {
    shown = std::string("'") + static_cast<char>(c) + "'";
  } else if (base::Rune r = base::DecodeRune(data_, pos_); c >= 0x80 && r.valid) {
    // The whole multi-byte character is quoted, since a single byte of it would make the message
    // invalid UTF-8.
    shown = "'" + std::string(data_.substr(pos_, r.size)) + "'";
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "'\\x%02x'", c);
    shown = hex;
  }
  return base::Error("invalid character " + shown + " " + std::string(context));
}

void Tokenizer::Finished() {
  State& state = Current();
  switch (state) {
    case State::kValue:
      // At the top level the state stays kValue, so another value may follow with no separator;
      // inside an array a comma or ] is due.
      if (!stack_.empty()) state = State::kArrayValue;
      break;
    case State::kKey:
      // Whatever token stood in the key's place leads here, so in {1:2} the colon is still
      // expected after the 1.
      state = State::kColon;
      break;
    case State::kMemberValue:
      state = State::kMemberEnd;
      break;
    case State::kArrayValue:
    case State::kColon:
    case State::kMemberEnd:
      break;  // never reached: Next consumes the separator first
  }
}

base::Status Tokenizer::ConsumeSeparator() {
  State& state = Current();
  const char c = data_[pos_];
  switch (state) {
    case State::kColon:
      if (c != ':') return base::Fail(Invalid("after object key"));
      state = State::kMemberValue;
      break;
    case State::kArrayValue:
      // The bracket stays unread, because ReadToken has to see it to pop the level.
      if (c == ']') return {};
      if (c != ',') return base::Fail(Invalid("after array element"));
      state = State::kValue;
      break;
    case State::kMemberEnd:
      if (c == '}') return {};
      if (c != ',') return base::Fail(Invalid("after object key:value pair"));
      state = State::kKey;
      break;
    case State::kValue:
    case State::kKey:
    case State::kMemberValue:
      return {};
  }
  // Reached only once a colon or comma was accepted. Something must follow it, so the end of input
  // is an error, and ReadToken can rely on a character at pos_.
  ++pos_;
  SkipSpace();
  if (pos_ == data_.size()) return base::Fail(UnexpectedEnd());
  return {};
}

base::Result<std::optional<Token>> Tokenizer::Next() {
  SkipSpace();
  if (pos_ == data_.size()) {
    if (stack_.empty()) return std::nullopt;
    return base::Fail(UnexpectedEnd());
  }
  if (base::Status st = ConsumeSeparator(); !st) return base::Fail(st.error());
  base::Result<Token> token = ReadToken();
  if (!token) return base::Fail(token.error());
  return std::optional<Token>(std::move(*token));
}

bool Tokenizer::More() {
  SkipSpace();
  // A comma counts as another item and is left for Next to consume. For truncated input the answer
  // is false, and Next then reports the unexpected end.
  return pos_ < data_.size() && data_[pos_] != ']' && data_[pos_] != '}';
}

base::Result<Token> Tokenizer::ReadToken() {
  Token token;
  const char c = data_[pos_];
  switch (c) {
    case '[':
    case '{':
      // Tested before the push, so exactly kMaxJSONDepth levels may be open at once.
      if (stack_.size() == base::kMaxJSONDepth) return base::Fail("exceeded max depth");
      stack_.push_back({c, c == '[' ? State::kValue : State::kKey});
      ++pos_;
      token.kind = Token::Kind::kDelim;
      token.delim = c;
      return token;
    case ']':
    case '}':
      // The bracket must match the innermost open one: {] fails here, while [1} has already failed
      // in ConsumeSeparator.
      if (stack_.empty() || stack_.back().open != (c == ']' ? '[' : '{')) {
        return base::Fail(Invalid("looking for beginning of value"));
      }
      stack_.pop_back();
      ++pos_;
      // Runs after the pop so that it moves the enclosing level on: the ] in {"a":[1]} takes the
      // object from kMemberValue to kMemberEnd.
      Finished();
      token.kind = Token::Kind::kDelim;
      token.delim = c;
      return token;
    case '"': {
      base::Result<std::string> text = ReadString();
      if (!text) return base::Fail(text.error());
      token.kind = Token::Kind::kString;
      token.text = std::move(*text);
      break;
    }
    case 't':
    case 'f': {
      const bool value = c == 't';
      if (base::Status st = ReadLiteral(value ? "true" : "false"); !st)
        return base::Fail(st.error());
      token.kind = Token::Kind::kBool;
      token.boolean = value;
      break;
    }
    case 'n':
      if (base::Status st = ReadLiteral("null"); !st) return base::Fail(st.error());
      token.kind = Token::Kind::kNull;
      break;
    default: {
      if (c != '-' && !IsDigit(c)) return base::Fail(Invalid("looking for beginning of value"));
      base::Result<std::string> literal = ReadNumber();
      if (!literal) return base::Fail(literal.error());
      token.kind = Token::Kind::kNumber;
      token.text = std::move(*literal);
      break;
    }
  }
  Finished();
  return token;
}

base::Status Tokenizer::ReadLiteral(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (pos_ == data_.size()) return base::Fail(UnexpectedEnd());
    if (data_[pos_] != word[i]) {
      return base::Fail(
          Invalid("in literal " + std::string(word) + " (expecting '" + word[i] + "')"));
    }
  }
  // The character after the word is left to the next call, so {"a":truex} fails there, at the x.
  return {};
}

base::Result<std::string> Tokenizer::ReadNumber() {
  const size_t start = pos_;
  auto digits = [&] {
    while (pos_ < data_.size() && IsDigit(data_[pos_])) ++pos_;
  };
  // After a sign, a point or an exponent mark at least one digit must follow.
  auto need_digit = [&](std::string_view where) -> base::Status {
    if (pos_ == data_.size()) return base::Fail(UnexpectedEnd());
    if (!IsDigit(data_[pos_])) return base::Fail(Invalid(where));
    return {};
  };

  if (data_[pos_] == '-') {
    ++pos_;
    if (base::Status st = need_digit("in numeric literal"); !st) return base::Fail(st.error());
  }
  if (data_[pos_] == '0') {
    // A leading zero stands alone: 01 yields the number 0 and leaves the 1 to the next call.
    ++pos_;
  } else {
    digits();
  }
  if (pos_ < data_.size() && data_[pos_] == '.') {
    ++pos_;
    if (base::Status st = need_digit("after decimal point in numeric literal"); !st) {
      return base::Fail(st.error());
    }
    digits();
  }
  if (pos_ < data_.size() && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < data_.size() && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    if (base::Status st = need_digit("in exponent of numeric literal"); !st) {
      return base::Fail(st.error());
    }
    digits();
  }
  return std::string(data_.substr(start, pos_ - start));
}

base::Result<std::string> Tokenizer::ReadString() {
  std::string out;
  ++pos_;  // the opening quote
  while (true) {
    if (pos_ == data_.size()) return base::Fail(UnexpectedEnd());
    // Unsigned, as a plain char can be negative from 0x80 up and would then pass for a control
    // character below.
    const unsigned char c = static_cast<unsigned char>(data_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return base::Fail(Invalid("in string literal"));
    if (c >= 0x80) {
      const base::Rune r = base::DecodeRune(data_, pos_);
      if (r.valid) {
        out.append(data_.substr(pos_, r.size));
      } else {
        base::AppendRune(out, base::kReplacementChar);
      }
      pos_ += r.size;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ == data_.size()) return base::Fail(UnexpectedEnd());
    const char e = data_[pos_];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Digits are checked one by one to tell the end of input from a bad digit, and pos_ moves
        // onto the bad one for the message. After this loop Hex4 cannot return -1.
        for (size_t i = pos_ + 1; i < pos_ + 5; ++i) {
          if (i == data_.size()) return base::Fail(UnexpectedEnd());
          if (HexValue(data_[i]) < 0) {
            pos_ = i;
            return base::Fail(Invalid("in \\u hexadecimal character escape"));
          }
        }
        char32_t r = static_cast<char32_t>(Hex4(data_, pos_ + 1));
        // Stops on the last digit, as the step at the loop's end moves past it. A following escape
        // thus begins at pos_ + 1, with its digits at pos_ + 3.
        pos_ += 4;
        if (IsSurrogate(r)) {
          // A high surrogate joins a following low one; any other surrogate stands for U+FFFD.
          const long low = data_.substr(pos_ + 1, 2) == "\\u" ? Hex4(data_, pos_ + 3) : -1;
          if (IsHighSurrogate(r) && low >= 0 && IsLowSurrogate(static_cast<char32_t>(low))) {
            r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            pos_ += 6;
          } else {
            r = base::kReplacementChar;
          }
        }
        base::AppendRune(out, r);
        break;
      }
      default:
        return base::Fail(Invalid("in string escape code"));
    }
    ++pos_;
  }
}

}  // namespace kavro::jsonedit
