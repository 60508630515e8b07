#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/escape.h"
#include "base/keyedhash.h"
#include "base/limits.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kavro::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A text grown a character or a run at a time ends up holding as much as twice its length. Texts
// of megabytes (a long note, an issue, a request body) are held on for a while, or several at
// once: beyond this much unused room they give it back, for one copy of what they hold.
constexpr size_t kMaxSlackBytes = size_t{1} << 20;

void ReleaseSlack(std::string& s) {
  if (s.capacity() - s.size() > kMaxSlackBytes) s.shrink_to_fit();
}

Status AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) return Fail(kUnsupportedValue, "json: unsupported value: NaN");
  if (std::isinf(v)) {
    return Fail(kUnsupportedValue,
                v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  // The scientific form gives the shortest digits that read back the same; the fixed form of
  // to_chars would print every exact digit of large values instead.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const double mag = std::fabs(v);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    // "1e-07" is written "1e-7"; a positive exponent here always has two digits or more.
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return {};
  }
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int count = static_cast<int>(digits.size());
  if (exp >= count - 1) {
    out.append(digits);
    out.append(static_cast<size_t>(exp - (count - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  }
  return {};
}

// The code unit of a "\uXXXX" escape at s[i], or -1 when there is none.
long EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexDigitValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Texts shorter than this are left to nlohmann's lexer. The lexer keeps two copies of the text it
// reads, the value and the token for its error messages, and grows both by doubling: a text of
// megabytes would take four to five times its length while it is read, and its error message,
// which quotes the token whole, as much again.
constexpr size_t kLongTextBytes = size_t{64} << 10;

// The long string literals of a JSON text, found and checked before it is parsed. The lexer reads
// each of them as an empty literal (its opening quote, then its closing one) and the builder takes
// its text from here, decoded straight into a string of its length. A literal that is no valid
// string is skipped up to the first byte the lexer refuses in it, and one that never ends up to
// the end of the text: the lexer fails there as it would have, with a token of a few bytes. A
// number longer than kMaxJSONNumberBytes is found too, which the lexer would copy as it copies a
// text.
class LongTexts {
 public:
  // Finds the literals of text of kLongTextBytes or more; text must outlive this.
  explicit LongTexts(std::string_view text) : text_(text) {
    if (text.size() >= kLongTextBytes) Find();
  }
  LongTexts(const LongTexts&) = delete;
  LongTexts& operator=(const LongTexts&) = delete;

  bool empty() const { return spans_.empty(); }

  // The offset of the first number longer than kMaxJSONNumberBytes; none when there is none.
  std::optional<size_t> long_number() const { return long_number_; }

  // The text as the lexer reads it, with each long literal skipped from its opening quote.
  class Cursor {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Cursor() = default;
    Cursor(LongTexts* owner, size_t pos) : owner_(owner), pos_(pos) {}

    const char& operator*() const { return owner_->text_[pos_]; }
    Cursor& operator++() {
      const std::vector<Span>& spans = owner_->spans_;
      if (next_ < spans.size() && pos_ == spans[next_].open) {
        pos_ = spans[next_].resume;
        owner_->pending_ = next_++;
      } else {
        ++pos_;
      }
      return *this;
    }
    Cursor operator++(int) {
      Cursor before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Cursor& other) const { return pos_ == other.pos_; }

   private:
    LongTexts* owner_ = nullptr;
    size_t pos_ = 0;
    size_t next_ = 0;  // the first span not passed yet
  };

  Cursor begin() { return Cursor(this, 0); }
  Cursor end() { return Cursor(this, text_.size()); }

  // Whether the literal the lexer read last is a long one.
  bool Pending() const { return pending_.has_value(); }

  // The text of the pending literal; nullopt when it is not a valid JSON string (the lexer, which
  // reads on at the byte it refuses in such a literal, fails there before it asks).
  std::optional<std::string> Take() {
    const Span span = spans_[*pending_];
    pending_.reset();
    if (!span.valid) return std::nullopt;
    std::string out;
    out.reserve(span.length);
    (void)Walk(text_.substr(span.open + 1, span.resume - span.open - 1), &out);
    return out;
  }

  // Where the character the lexer read last, after `read` characters, stands in the text as
  // given, as the lexer's messages write a place ("line 1, column 5"); empty when no long literal
  // was skipped before it, so that the lexer's own count is right.
  std::string PlaceOf(size_t read) const {
    const size_t in_stream = read > 0 ? read - 1 : 0;
    size_t skipped = 0;
    for (const Span& span : spans_) {
      if (in_stream <= span.open - skipped) break;
      skipped += span.resume - span.open - 1;
    }
    if (skipped == 0) return "";
    // The lexer counts a line break as the end of its line: the next line has read nothing yet.
    const size_t at = in_stream + skipped;
    const std::string_view before = text_.substr(0, std::min(at, text_.size()));
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    size_t column = at + 1;
    if (at < text_.size() && text_[at] == '\n') {
      ++line;
      column = 0;
    } else if (const size_t br = before.rfind('\n'); br != std::string_view::npos) {
      column = at - br;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  }

 private:
  struct Span {
    size_t open;    // the offset of the opening quote
    size_t resume;  // where the lexer reads on: the closing quote, or the byte where it fails
    size_t length;  // the decoded length of a valid literal
    bool valid;
  };

  // What walking a literal's content found.
  struct Walked {
    size_t length = 0;            // its decoded length
    std::optional<size_t> fault;  // the offset of the first byte of it that the lexer refuses
  };

  void Find() {
    for (size_t outside = 0;;) {
      const size_t open = text_.find('"', outside);
      FindLongNumber(outside, open == std::string_view::npos ? text_.size() : open);
      if (open == std::string_view::npos) return;
      const size_t close = ClosingQuote(open);
      const size_t end = close == std::string_view::npos ? text_.size() : close;
      if (end - open > kLongTextBytes) Add(open, end, close != std::string_view::npos);
      if (close == std::string_view::npos) return;
      outside = close + 1;
    }
  }

  // Looks for a run of the characters of numbers longer than kMaxJSONNumberBytes in the text
  // between literals from `from` to `to`.
  void FindLongNumber(size_t from, size_t to) {
    static_assert(kMaxJSONNumberBytes >= kLongTextBytes, "shorter texts are not looked at");
    if (long_number_ || to - from <= kMaxJSONNumberBytes) return;
    size_t run = 0;
    for (size_t i = from; i < to; ++i) {
      const char c = text_[i];
      const bool of_number =
          (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
      run = of_number ? run + 1 : 0;
      if (run > kMaxJSONNumberBytes) {
        long_number_ = i + 1 - run;
        return;
      }
    }
  }

  // Records the literal opened at open whose content runs to end, where it is closed or not.
  void Add(size_t open, size_t end, bool closed) {
    const Walked walked = Walk(text_.substr(open + 1, end - open - 1), nullptr);
    if (walked.fault) {
      spans_.push_back({open, open + 1 + *walked.fault, 0, false});
    } else {
      spans_.push_back({open, end, walked.length, closed});
    }
  }

  // The quote that ends the literal opened at open: the first one after an even run of
  // backslashes.
  size_t ClosingQuote(size_t open) const {
    for (size_t q = text_.find('"', open + 1); q != std::string_view::npos;
         q = text_.find('"', q + 1)) {
      size_t backslashes = 0;
      while (text_[q - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return q;
    }
    return std::string_view::npos;
  }

  // Walks a literal's content as the lexer reads it, for text the reader has sanitised (valid
  // UTF-8, no lone surrogate escapes), appending what it decodes to out when given.
  static Walked Walk(std::string_view s, std::string* out) {
    Walked walked;
    for (size_t i = 0; i < s.size();) {
      const size_t slash = std::min(s.find('\\', i), s.size());
      const std::string_view run = s.substr(i, slash - i);
      const auto control = std::find_if(
          run.begin(), run.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
      if (control != run.end()) {
        walked.fault = i + static_cast<size_t>(control - run.begin());
        return walked;
      }
      walked.length += run.size();
      if (out != nullptr) out->append(run);
      if (slash == s.size()) break;
      std::string piece;  // at most four bytes, held in place
      const std::optional<size_t> read = AppendEscape(piece, s, slash);
      if (!read) {
        walked.fault = slash;
        return walked;
      }
      walked.length += piece.size();
      if (out != nullptr) out->append(piece);
      i = slash + *read;
    }
    return walked;
  }

  // Appends what the escape at s[i] stands for and returns its length.
  static std::optional<size_t> AppendEscape(std::string& out, std::string_view s, size_t i) {
    if (i + 1 >= s.size()) return std::nullopt;
    switch (s[i + 1]) {
      case '"':
      case '\\':
      case '/':
        out.push_back(s[i + 1]);
        return 2;
      case 'b':
        out.push_back('\b');
        return 2;
      case 'f':
        out.push_back('\f');
        return 2;
      case 'n':
        out.push_back('\n');
        return 2;
      case 'r':
        out.push_back('\r');
        return 2;
      case 't':
        out.push_back('\t');
        return 2;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    const long unit = EscapeAt(s, i);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::nullopt;
    if (unit < 0xD800 || unit > 0xDBFF) {
      AppendRune(out, static_cast<char32_t>(unit));
      return 6;
    }
    const long low = EscapeAt(s, i + 6);
    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
    AppendRune(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
    return 12;
  }

  std::string_view text_;
  std::vector<Span> spans_;
  std::optional<size_t> pending_;  // the span the lexer read last, until the builder takes it
  std::optional<size_t> long_number_;
};

// Builds the value as nlohmann's own DOM builder does, with these differences: nesting deeper
// than kMaxJSONDepth fails, so that hostile input cannot exhaust the stack of the recursive code
// that later walks the value; more values than the limits allow fail, so that a text of tiny
// values cannot become many times its size; texts are moved out of the lexer, never copied, or
// taken from the long texts read apart from it, so a request that is one long text is held once;
// and the place an error names is the one in the text as given.
class DomBuilder {
  // An open object's member positions by name; the names are viewed in place, in the object. The
  // names are the writer's choice: under a hash of fixed seed they could all share one value.
  using Names = std::unordered_map<std::string_view, size_t, KeyedHash>;
  // Objects of up to this many members are searched along.
  static constexpr size_t kIndexFrom = 32;

 public:
  DomBuilder(Value& root, LongTexts& long_texts, ReadLimits limits)
      : root_(root), long_texts_(long_texts), limits_(limits) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Value::number_integer_t v) { return Put(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return Put(v); }
  bool number_float(Value::number_float_t v, const std::string&) { return Put(v); }
  bool string(std::string& v) {
    if (!TakeLong(v)) return false;
    ReleaseSlack(v);
    return Put(std::move(v));
  }
  bool binary(Value::binary_t& v) { return Put(std::move(v)); }

  bool start_object(std::size_t) { return Enter(Value::object()); }
  bool key(std::string& name) {
    if (!Count() || !TakeLong(name)) return false;
    auto& members = stack_.back()->get_ref<Value::object_t&>();
    Names& names = names_.back();
    if (Value* known = Find(members, names, name)) {
      member_ = known;
      return true;
    }
    // The map's operator[] would copy the name.
    if (MakeRoom(members)) names.clear();  // the names it viewed moved
    member_ = &members.emplace_back(std::move(name), nullptr).second;
    if (members.size() > kIndexFrom) Index(members, names);
    return true;
  }
  bool end_object() { return Leave(); }
  bool start_array(std::size_t) { return Enter(Value::array()); }
  bool end_array() { return Leave(); }

  bool parse_error(std::size_t read, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (size_t close = what.find("] "); close != std::string_view::npos) {
        what.remove_prefix(close + 2);
      }
    }
    message_ = std::string(what);
    // "parse error at <place>: <what is wrong>", its place counted without the long texts.
    constexpr std::string_view kAt = "parse error at ";
    const size_t colon = message_.find(": ");
    if (const std::string place = long_texts_.PlaceOf(read);
        !place.empty() && message_.starts_with(kAt) && colon != std::string::npos) {
      message_ = std::string(kAt) + place + message_.substr(colon);
    }
    return false;
  }

  // Why the reading stopped, once sax_parse returned false.
  Error Failure() const {
    if (too_deep_) return Error(kSyntax, "json: exceeded max depth");
    if (too_many_) {
      return Error(kTooLarge, "json: more than " + std::to_string(limits_.max_values) + " values");
    }
    return Error(kSyntax, "json: " + (message_.empty() ? std::string("invalid JSON") : message_));
  }

 private:
  // Counts one more value; false past the limit.
  bool Count() {
    too_many_ = ++values_ > limits_.max_values;
    return !too_many_;
  }
  // Replaces the lexer's empty text with the long one it stands for, if any; false when that
  // one is not a valid text.
  bool TakeLong(std::string& text) {
    if (!long_texts_.Pending()) return true;
    std::optional<std::string> taken = long_texts_.Take();
    if (!taken) return false;
    text = std::move(*taken);
    return true;
  }
  // Grows a full object by moving its values: its members' names are constant, so the vector
  // under it, grown by itself, would copy every member, values of megabytes among them. Whether
  // it grew.
  static bool MakeRoom(Value::object_t& members) {
    if (members.size() < members.capacity()) return false;
    Value::object_t grown;
    grown.reserve(std::max<size_t>(4, 2 * members.capacity()));
    for (auto& [name, value] : members) grown.emplace_back(name, std::move(value));
    members.swap(grown);
    return true;
  }
  // The member of an open object with the name: searched along a small object, looked up in the
  // names' index once it has more than kIndexFrom members, so that an object of a million
  // members is not read in time that grows with their square.
  static Value* Find(Value::object_t& members, const Names& names, const std::string& name) {
    if (members.size() <= kIndexFrom) {
      auto it = members.find(name);
      return it == members.end() ? nullptr : &it->second;
    }
    auto it = names.find(name);
    return it == names.end() ? nullptr : &(members.begin() + it->second)->second;
  }
  // Adds the last member to the index, or indexes every member when the index is new.
  static void Index(Value::object_t& members, Names& names) {
    for (size_t i = names.empty() ? 0 : members.size() - 1; i < members.size(); ++i) {
      names.emplace((members.begin() + i)->first, i);
    }
  }
  // Place puts v as the root, the next element of the open array or the value of the last key.
  template <class T>
  Value* Place(T&& v) {
    if (stack_.empty()) {
      root_ = Value(std::forward<T>(v));
      return &root_;
    }
    Value& open = *stack_.back();
    if (open.is_array()) {
      auto& items = open.get_ref<Value::array_t&>();
      items.emplace_back(std::forward<T>(v));
      return &items.back();
    }
    *member_ = Value(std::forward<T>(v));
    return member_;
  }
  template <class T>
  bool Put(T&& v) {
    if (!Count()) return false;
    Place(std::forward<T>(v));
    return true;
  }
  bool Enter(Value container) {
    if (stack_.size() >= kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    if (!Count()) return false;
    stack_.push_back(Place(std::move(container)));
    names_.emplace_back();
    return true;
  }
  bool Leave() {
    stack_.pop_back();
    names_.pop_back();
    return true;
  }

  Value& root_;
  LongTexts& long_texts_;
  const ReadLimits limits_;
  std::vector<Value*> stack_;  // the open arrays and objects, innermost last
  std::vector<Names> names_;   // the index of each of them (empty for arrays and small objects)
  Value* member_ = nullptr;    // where the value of the last key goes
  size_t values_ = 0;
  bool too_deep_ = false;
  bool too_many_ = false;
  std::string message_;
};

// NeedsSanitize tells whether Sanitize could change text: it holds invalid UTF-8 or a \u escape of
// a surrogate that is not half of a pair. A false alarm only costs a copy; a pair, as a writer
// that escapes all but ASCII writes every emoji, costs none.
bool NeedsSanitize(std::string_view text) {
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    const long unit = EscapeAt(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    size_t backslashes = 0;
    while (backslashes < i && text[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) continue;  // an escaped backslash: no escape starts here
    const long low = EscapeAt(text, i + 6);
    if (unit > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return true;
    i += 6;
  }
  return !IsValidUTF8(text);
}

// Reads text into root, which holds what was read when it fails.
Status ReadInto(Value& root, std::string_view text, bool strict, ReadLimits limits) {
  // Most texts need no change: only the others are copied.
  std::string clean;
  if (NeedsSanitize(text)) {
    clean = Sanitize(text);
    text = clean;
  }
  LongTexts long_texts(text);
  if (const std::optional<size_t> at = long_texts.long_number()) {
    return Fail(kTooLarge, "json: a number of more than " + std::to_string(kMaxJSONNumberBytes) +
                               " bytes at byte " + std::to_string(*at));
  }
  DomBuilder dom(root, long_texts, limits);
  constexpr auto kJSON = nlohmann::detail::input_format_t::json;
  const bool read =
      long_texts.empty()
          ? Value::sax_parse(text.data(), text.data() + text.size(), &dom, kJSON, strict)
          : Value::sax_parse(long_texts.begin(), long_texts.end(), &dom, kJSON, strict);
  if (!read) return Fail(dom.Failure());
  return {};
}

Result<Value> ParseWith(std::string_view text, bool strict, ReadLimits limits) {
  Value root;
  Status read;
  try {
    read = ReadInto(root, text, strict, limits);
  } catch (const std::bad_alloc&) {
    // What was read goes back before the error allocates its text.
    Discard(root);
    return Fail(kTooLarge, "json: out of memory after reading part of " +
                               std::to_string(text.size()) + " bytes");
  }
  if (!read) {
    Discard(root);
    return Fail(read.error());
  }
  return root;
}

// Lower-cases ASCII letters and folds the two non-ASCII characters whose simple case folding
// reaches an ASCII letter (KELVIN SIGN to k, LONG S to s), so that names compare as a
// case-insensitive decoder compares them.
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x17F) return 's';
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = DecodeRune(a, i);
    const Rune rb = DecodeRune(b, j);
    if (FoldRune(ra.cp) != FoldRune(rb.cp)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

void PutIfNotEmpty(Value& obj, const char* key, const std::string& text) {
  if (!text.empty()) obj[key] = text;
}

namespace {

// Hands each piece of s's written form, without the quotes, to emit.
template <class Emit>
void EachStringPiece(std::string_view s, bool escape_html, Emit&& emit) {
  // Most text is printable ASCII that needs no escape: it goes a run at a time.
  const auto plain = [escape_html](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
           !(escape_html && (c == '<' || c == '>' || c == '&'));
  };
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      emit(s.substr(i, run - i));
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (std::string_view esc = ShortEscape(c, false); !esc.empty()) {
        emit(esc);
      } else if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
        const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        emit(std::string_view(code, sizeof code));
      } else {
        emit(s.substr(i, 1));
      }
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      emit("\\ufffd");
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Valid JSON but line breaks to JavaScript, so they are never written raw.
      emit(r.cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      emit(s.substr(i, r.size));
    }
    i += r.size;
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  // A long text is written into room made for all of it and for what usually follows it:
  // grown by doubling, the output would take up to twice its length, and as much again to give
  // the slack back.
  if (s.size() >= kLongTextBytes) {
    size_t length = 2 + kLongTextBytes;
    EachStringPiece(s, escape_html, [&length](std::string_view piece) { length += piece.size(); });
    if (out.capacity() - out.size() < length) out.reserve(out.size() + length);
  }
  out.push_back('"');
  EachStringPiece(s, escape_html, [&out](std::string_view piece) { out.append(piece); });
  out.push_back('"');
}

namespace {

// Writes a value as text, or only counts the bytes of that text.
class Writer {
 public:
  // Writes into text; counts only when it is null.
  Writer(WriteOptions options, std::string* text) : options_(options), text_(text) {}

  size_t length() const { return length_; }

  Status Write(const Value& v, int level) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        Put("null");
        return {};
      case nlohmann::json::value_t::boolean:
        Put(v.get<bool>() ? "true" : "false");
        return {};
      case nlohmann::json::value_t::number_integer:
        Put(std::to_string(v.get<int64_t>()));
        return {};
      case nlohmann::json::value_t::number_unsigned:
        Put(std::to_string(v.get<uint64_t>()));
        return {};
      case nlohmann::json::value_t::number_float:
        return PutDouble(v.get<double>());
      case nlohmann::json::value_t::string:
        PutString(v.get_ref<const std::string&>());
        return {};
      case nlohmann::json::value_t::array:
        return WriteArray(v, level);
      case nlohmann::json::value_t::object:
        return WriteObject(v, level);
      case nlohmann::json::value_t::binary:
        return Fail(kUnsupportedValue, "json: unsupported value: binary data");
      case nlohmann::json::value_t::discarded:
        break;
    }
    return Fail(kUnsupportedValue, "json: unsupported value: discarded value");
  }

 private:
  void Put(std::string_view piece) {
    if (text_ != nullptr) text_->append(piece);
    length_ += piece.size();
  }

  void Indent(int level) {
    Put("\n");
    for (int i = 0; i < level; ++i) Put("  ");
  }

  Status PutDouble(double v) {
    std::string number;
    if (auto st = AppendDouble(number, v); !st) return st;
    Put(number);
    return {};
  }

  void PutString(std::string_view s) {
    if (text_ != nullptr) {
      const size_t before = text_->size();
      AppendString(*text_, s, options_.escape_html);
      length_ += text_->size() - before;
      return;
    }
    length_ += 2;
    EachStringPiece(s, options_.escape_html,
                    [this](std::string_view piece) { length_ += piece.size(); });
  }

  Status WriteArray(const Value& v, int level) {
    Put("[");
    bool first = true;
    for (const Value& item : v) {
      if (!first) Put(",");
      first = false;
      if (options_.indent) Indent(level + 1);
      if (auto st = Write(item, level + 1); !st) return st;
    }
    if (options_.indent && !v.empty()) Indent(level);
    Put("]");
    return {};
  }

  Status WriteObject(const Value& v, int level) {
    std::vector<std::pair<const std::string*, const Value*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (options_.sort_keys) {
      // std::string compares bytes as unsigned, which is the order wanted.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    Put("{");
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) Put(",");
      first = false;
      if (options_.indent) Indent(level + 1);
      PutString(*key);
      Put(options_.indent ? ": " : ":");
      if (auto st = Write(*value, level + 1); !st) return st;
    }
    if (options_.indent && !members.empty()) Indent(level);
    Put("}");
    return {};
  }

  const WriteOptions options_;
  std::string* const text_;
  size_t length_ = 0;
};

Result<std::string> WriteText(const Value& value, WriteOptions options, std::string_view end) {
  std::string out;
  Writer w(options, &out);
  if (auto st = w.Write(value, 0); !st) return Fail(st.error());
  out += end;
  ReleaseSlack(out);
  return out;
}

}  // namespace

Result<std::string> Marshal(const Value& value, WriteOptions options) {
  return WriteText(value, options, "");
}

Result<std::string> Encode(const Value& value, WriteOptions options) {
  return WriteText(value, options, "\n");
}

Result<size_t> MarshaledLength(const Value& value, WriteOptions options) {
  Writer w(options, nullptr);
  if (auto st = w.Write(value, 0); !st) return Fail(st.error());
  return w.length();
}

std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  // ASCII other than quotes and backslashes passes unchanged in and out of strings: it is copied
  // a run at a time.
  const auto plain = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '"' && c != '\\';
  };
  for (size_t i = 0; i < text.size();) {
    size_t run = i;
    while (run < text.size() && plain(text[run])) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const Rune r = DecodeRune(text, i);
      if (r.valid) {
        out.append(text.substr(i, r.size));
      } else {
        AppendRune(out, kReplacementChar);
      }
      i += r.size;
      continue;
    }
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const long unit = EscapeAt(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Not a surrogate (or not a \u escape): the escape and an ASCII character after it pass
      // unchanged; a non-ASCII one is looked at on its own.
      const size_t n = static_cast<unsigned char>(text[i + 1]) < 0x80 ? 2 : 1;
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    const long next = EscapeAt(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      // A lone surrogate; an escape that follows it is looked at on its own.
      out.append("\\ufffd");
      i += 6;
    }
  }
  return out;
}

Result<Value> Parse(std::string_view text, ReadLimits limits) {
  return ParseWith(text, true, limits);
}

Result<Value> ParseFirst(std::string_view text, ReadLimits limits) {
  return ParseWith(text, false, limits);
}

void Discard(Value& value) noexcept {
  // Each container is emptied from its innermost members out, so that none is freed with members
  // for the value's own destructor to move aside.
  if (value.is_array()) {
    auto& items = value.get_ref<Value::array_t&>();
    for (Value& item : items) Discard(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Value::object_t&>();
    for (auto& member : members) Discard(member.second);
    members.clear();
  }
  value = nullptr;
}

const Value* Member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Value* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == name) return &it.value();  // names are unique after parsing
    if (EqualFold(it.key(), name)) folded = &it.value();
  }
  return folded;
}

std::optional<int64_t> IntegerOf(const Value& value) {
  // 2^63, exactly a double: the first number past int64_t's range either way but for -2^63.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double cut = std::trunc(value.get<double>());
  if (!std::isfinite(cut) || cut < -kTwoTo63 || cut >= kTwoTo63) return std::nullopt;
  return static_cast<int64_t>(cut);
}

Status AppendCompacted(std::string& out, std::string_view raw, bool escape_html) {
  if (auto v = Parse(raw); !v) return Fail(v.error());
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      continue;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      // Invalid bytes are written as the writer writes them; U+2028 and U+2029 end lines in
      // some readers, so they never travel raw.
      const Rune r = DecodeRune(raw, i);
      if (!r.valid) {
        out += "\\ufffd";
      } else if (r.cp == 0x2028 || r.cp == 0x2029) {
        out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(raw.substr(i, r.size));
      }
      i += r.size - 1;
      continue;
    }
    out.push_back(c);
  }
  return {};
}

}  // namespace kavro::base::json
