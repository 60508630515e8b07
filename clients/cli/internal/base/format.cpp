/*
 * Fills printf-style formats from typed arguments and writes quoted text. One loop copies the
 * literal text, parses each directive and hands the next argument to a Printer, which picks a
 * Print overload by the type the variant holds and appends to the shared output string. Lists and
 * JSON values go back through the same dispatch, element by element, with the same verb and flags.
 * A verb that does not fit becomes a note in the text, for which the value is rendered once more
 * in its %v form. Arguments are taken strictly from left to right, and those left over are listed
 * at the end.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/escape.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace kavro::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The plain argument that prints as the scalar JSON value x does; null (and the binary and
// discarded values, which have no printed form) become the null argument.
FormatArg::Value JsonScalar(const json::Value& x) {
  switch (x.type()) {
    case json::Value::value_t::boolean:
      return x.get<bool>();
    case json::Value::value_t::number_integer:
      return x.get<int64_t>();
    case json::Value::value_t::number_unsigned:
      // An unsigned value above INT64_MAX does not fit the int64_t alternative, so it goes on as a
      // double: 18446744073709551615 prints under %v as 1.8446744073709552e+19.
      if (x.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return x.get<double>();
      return x.get<int64_t>();
    case json::Value::value_t::number_float:
      return x.get<double>();
    case json::Value::value_t::string:
      return x.get<std::string>();
    default:
      return std::monostate{};
  }
}

// A JSON null arrives as a JsonArg, not as the empty alternative, so both forms have to be tested.
bool IsNil(const FormatArg::Value& v) {
  if (const auto* j = std::get_if<JsonArg>(&v)) return j->value->is_null();
  return std::holds_alternative<std::monostate>(v);
}

// What stands between the "%" and the verb. The has_ flags keep an absent number apart from a
// zero: %.0f prints no decimals, while %f falls back to six.
struct Directive {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool has_width = false;
  bool has_prec = false;
  size_t width = 0;
  size_t prec = 0;
};

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void Arg(const FormatArg::Value& v, char32_t verb, const Directive& directive) {
    // The variant itself goes along with the value it holds, so that an overload that rejects the
    // verb can pass it to BadVerb for the type name and the plain form.
    std::visit([&](const auto& x) { Print(x, verb, directive, v); }, v);
  }

  // Default form of a value, as %v writes it and as the mismatch notes show it.
  static std::string Plain(const FormatArg::Value& v) {
    std::string s;
    Printer(s).Arg(v, 'v', Directive{});
    return s;
  }

  static std::string_view TypeName(const FormatArg::Value& v) {
    if (const auto* j = std::get_if<JsonArg>(&v)) {
      if (j->value->is_array()) return "[]interface {}";
      if (j->value->is_object()) return "map[string]interface {}";
      return TypeName(JsonScalar(*j->value));
    }
    // Indexed by the variant's alternative, so the order must follow FormatArg::Value. JsonArg,
    // the last alternative, has no entry because it is resolved above; a new alternative needs a
    // name here.
    static constexpr std::string_view kNames[] = {"<nil>", "string", "int",     "float64",
                                                  "bool",  "error",  "[]string"};
    return kNames[v.index()];
  }

  // Writes %!d(string=x) for a text x under %d. Plain uses the verb v, which every Print overload
  // must accept: one that rejected it would come back here without end.
  void BadVerb(char32_t verb, const FormatArg::Value& v) {
    out_.append("%!");
    AppendRune(out_, verb);
    out_.push_back('(');
    if (std::holds_alternative<std::monostate>(v)) {
      out_.append("<nil>");
    } else {
      out_.append(TypeName(v));
      out_.push_back('=');
      out_.append(Plain(v));
    }
    out_.push_back(')');
  }

 private:
  // Counts code points, not bytes, so "é" takes one column of the width. A text already as wide as
  // asked is written whole, never cut. Callers whose text must not get leading zeros pass
  // zero_allowed as false.
  void Pad(std::string_view s, const Directive& directive, bool zero_allowed = true) {
    const size_t n = RuneCount(s);
    if (!directive.has_width || directive.width <= n) {
      out_.append(s);
      return;
    }
    const char fill = directive.zero && !directive.minus && zero_allowed ? '0' : ' ';
    if (directive.minus) {
      out_.append(s);
      out_.append(directive.width - n, ' ');
    } else {
      out_.append(directive.width - n, fill);
      out_.append(s);
    }
  }

  void Print(std::monostate, char32_t verb, const Directive& directive, const FormatArg::Value& v) {
    if (verb == 'v') {
      Pad("<nil>", directive, false);
    } else {
      BadVerb(verb, v);
    }
  }

  void Print(const std::string& s, char32_t verb, const Directive& directive,
             const FormatArg::Value& v) {
    std::string_view text = s;
    // The cut comes before the quoting, so %.2q of hello gives "he" in quotes. The width, applied
    // later, counts the quotes as well.
    if (directive.has_prec) text = TruncateRunes(text, directive.prec);
    switch (verb) {
      case 'v':
      case 's':
        Pad(text, directive);
        return;
      case 'q':
        Pad(Quote(text), directive);
        return;
      default:
        BadVerb(verb, v);
    }
  }

  void Print(const Error& e, char32_t verb, const Directive& directive, const FormatArg::Value& v) {
    if (verb == 'v' || verb == 's' || verb == 'q') {
      Print(e.message, verb, directive, v);
    } else {
      BadVerb(verb, v);
    }
  }

  void Print(bool b, char32_t verb, const Directive& directive, const FormatArg::Value& v) {
    if (verb == 'v' || verb == 't') {
      Pad(b ? "true" : "false", directive, false);
    } else {
      BadVerb(verb, v);
    }
  }

  void Print(const std::vector<std::string>& list, char32_t verb, const Directive& directive,
             const FormatArg::Value&) {
    // Each element takes the verb and its flags, as a list of texts is printed element-wise.
    out_.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_.push_back(' ');
      const FormatArg::Value item(list[i]);
      // The whole directive is passed on, so a width pads each element and not the list: %3s of a
      // and b gives [  a   b]. A wrong verb is likewise noted once for each element.
      Arg(item, verb, directive);
    }
    out_.push_back(']');
  }

  // Arrays print as lists and objects as map[name:value ...] in ascending order of names, every
  // element and name taking the verb; scalars print as the matching plain argument.
  void Print(const JsonArg& j, char32_t verb, const Directive& directive, const FormatArg::Value&) {
    const json::Value& x = *j.value;
    if (x.is_array()) {
      out_.push_back('[');
      for (auto it = x.begin(); it != x.end(); ++it) {
        if (it != x.begin()) out_.push_back(' ');
        Arg(JsonArg{&*it}, verb, directive);
      }
      out_.push_back(']');
      return;
    }
    if (x.is_object()) {
      // Pointers into the object are sorted instead of copies of its members. The sort keeps the
      // output independent of the order in which the object holds them.
      std::vector<std::pair<const std::string*, const json::Value*>> members;
      members.reserve(x.size());
      for (auto it = x.begin(); it != x.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out_.append("map[");
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out_.push_back(' ');
        Arg(*members[i].first, verb, directive);
        out_.push_back(':');
        Arg(JsonArg{members[i].second}, verb, directive);
      }
      out_.push_back(']');
      return;
    }
    Arg(JsonScalar(x), verb, directive);
  }

  void Print(int64_t n, char32_t verb, const Directive& directive, const FormatArg::Value& v) {
    if (verb != 'v' && verb != 'd') {
      BadVerb(verb, v);
      return;
    }
    const bool negative = n < 0;
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude
    // 9223372036854775808 does not fit int64_t.
    const uint64_t mag = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    // An explicit precision of zero prints the value 0 as no digits at all.
    std::string digits =
        (directive.has_prec && directive.prec == 0 && mag == 0) ? "" : std::to_string(mag);
    size_t min_digits = 0;
    if (directive.has_prec) {
      // A precision takes the place of zero padding: %05.3d of 42 gives 042 after two spaces.
      // Without one, %05d of -42 leaves four places beside the sign and gives -0042.
      min_digits = directive.prec;
    } else if (directive.zero && !directive.minus && directive.has_width) {
      // Zeros go between the sign and the digits.
      min_digits = directive.width;
      // This cannot wrap below zero: the flag loop in Render takes every leading 0, so a width
      // that was read starts with another digit and is at least 1.
      if (negative || directive.plus || directive.space) --min_digits;
    }
    if (digits.size() < min_digits) digits.insert(0, min_digits - digits.size(), '0');
    if (negative) {
      digits.insert(0, 1, '-');
    } else if (directive.plus) {
      digits.insert(0, 1, '+');
    } else if (directive.space) {
      digits.insert(0, 1, ' ');
    }
    Pad(digits, directive, false);
  }

  void Print(double d, char32_t verb, const Directive& directive, const FormatArg::Value& v) {
    std::string num;  // always signed here: "+1.5", "-2"
    if (std::isnan(d)) {
      num = "+NaN";
    } else if (std::isinf(d)) {
      num = d > 0 ? "+Inf" : "-Inf";
    } else if (verb == 'f' || verb == 'F') {
      char buf[512];
      std::snprintf(buf, sizeof buf, "%+.*f",
                    directive.has_prec ? static_cast<int>(directive.prec) : 6, d);
      num = buf;
    } else if (verb == 'v' && directive.has_prec) {
      // Here the precision counts significant digits, not decimals: %.3v of 1234.5 gives 1.23e+03.
      char buf[512];
      std::snprintf(buf, sizeof buf, "%+.*g", static_cast<int>(directive.prec), d);
      num = buf;
    } else if (verb == 'v') {
      num = Shortest(d);
    } else {
      BadVerb(verb, v);
      return;
    }
    // num[1] is the first character after the sign, which every branch above has put there.
    // Infinity keeps its plus without any flag, and the space flag turns it into a space.
    if (num[1] == 'I' || num[1] == 'N') {
      // Not numbers to the eye, so never padded with zeros; NaN shows a sign only when asked.
      if (num[1] == 'N' && !directive.space && !directive.plus) num.erase(0, 1);
      if (directive.space && num[0] == '+' && !directive.plus) num[0] = ' ';
      Pad(num, directive, false);
      return;
    }
    // The space goes in before the plus is dropped, so the next line no longer finds a plus to
    // remove. With both flags set, the plus wins.
    if (directive.space && num[0] == '+' && !directive.plus) num[0] = ' ';
    if (num[0] == '+' && !directive.plus) num.erase(0, 1);
    const bool has_sign = num[0] == '+' || num[0] == '-' || num[0] == ' ';
    if (directive.zero && !directive.minus && directive.has_width && directive.width > num.size()) {
      // Zeros go after the sign: %08.2f of -3.14159 starts as -3.14, five characters, and becomes
      // -0003.14.
      size_t at = has_sign ? 1 : 0;
      num.insert(at, directive.width - num.size(), '0');
      out_.append(num);
      return;
    }
    Pad(num, directive, false);
  }

  // The shortest text that reads back as d, with an exponent below 1e-4 and from 1e6.
  static std::string Shortest(double d) {
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // rest of the method only moves the decimal point in them.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    std::string num = "+";
    if (sci.front() == '-') {
      num = "-";
      sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    if (exp < -4 || exp >= 6) {
      num.append(sci);
      return num;
    }
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits.push_back(c);
    }
    const int count = static_cast<int>(digits.size());
    // Three layouts, by where the point falls among the digits. 1200 has digits 12 and exponent 3,
    // so two zeros are added; 1234.5 has digits 12345 and exponent 3, so the point goes after the
    // fourth; 0.00025 has digits 25 and exponent -4, so three zeros follow "0.".
    if (exp >= count - 1) {
      num.append(digits);
      num.append(static_cast<size_t>(exp - (count - 1)), '0');
    } else if (exp >= 0) {
      num.append(digits, 0, static_cast<size_t>(exp + 1));
      num.push_back('.');
      num.append(digits, static_cast<size_t>(exp + 1));
    } else {
      num.append("0.");
      num.append(static_cast<size_t>(-exp - 1), '0');
      num.append(digits);
    }
    return num;
  }

  std::string& out_;
};

// Reads a decimal number at format[i]; returns false when there is no digit.
bool ReadNumber(std::string_view format, size_t& i, size_t& n) {
  const size_t start = i;
  n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    n = n * 10 + static_cast<size_t>(format[i] - '0');
    // Capping inside the loop also keeps n from overflowing, however many digits follow; they are
    // still consumed, so the verb is found after them.
    if (n > 1000000) n = 1000000;  // a width beyond this is a mistake, not a request
    ++i;
  }
  return i > start;
}

std::string Render(std::string_view format, const FormatArg* args, size_t count) {
  // This comes before any parsing, so even "%%" stays two characters when there are no arguments.
  if (count == 0) return std::string(format);
  std::string out;
  Printer printer(out);
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;

    Directive directive;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') {
        directive.minus = true;
        directive.zero = false;  // padding on the right is never zeros
      } else if (c == '+') {
        directive.plus = true;
      } else if (c == ' ') {
        directive.space = true;
      } else if (c == '0') {
        directive.zero = !directive.minus;
      } else if (c != '#') {
        // A "#" is accepted and has no effect. Flags may come in any order and repeat; the first
        // other character starts the width, the precision or the verb.
        break;
      }
    }
    directive.has_width = ReadNumber(format, i, directive.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      directive.has_prec = true;
      // The result is ignored on purpose of the grammar: a point without digits means precision 0,
      // which ReadNumber has already stored.
      ReadNumber(format, i, directive.prec);
    }
    if (i >= format.size()) {
      // Leaving the loop still reaches the check for unused arguments, so a lone "%" with the
      // argument 1 gives %!(NOVERB)%!(EXTRA int=1).
      out.append("%!(NOVERB)");
      break;
    }
    const Rune verb = DecodeRune(format, i);
    i += verb.size;
    // A percent sign takes no argument, and flags or a width before it are dropped.
    if (verb.cp == '%') {
      out.push_back('%');
      continue;
    }
    // The loop goes on after the note, so later text is kept: "%d of %d files" with only 3 gives
    // "3 of %!d(MISSING) files".
    if (next >= count) {
      out.append("%!");
      AppendRune(out, verb.cp);
      out.append("(MISSING)");
      continue;
    }
    printer.Arg(args[next++].value(), verb.cp, directive);
  }
  if (next < count) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < count; ++k) {
      if (k > next) out.append(", ");
      const FormatArg::Value& v = args[k].value();
      // Null is written without a type name, as in %!(EXTRA int=1, <nil>).
      if (IsNil(v)) {
        out.append("<nil>");
      } else {
        out.append(Printer::TypeName(v));
        out.push_back('=');
        out.append(Printer::Plain(v));
      }
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  return Render(format, args.begin(), args.size());
}

std::string FormatList(std::string_view format, const std::vector<FormatArg>& args) {
  return Render(format, args.data(), args.size());
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      const auto b = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      // Only one byte is skipped, so decoding starts afresh at the next and each bad byte gets its
      // own \xhh.
      i += 1;
      continue;
    }
    i += r.size;
    const char32_t c = r.cp;
    // This must come before the printable test: the quote and the backslash are printable and
    // would otherwise go out bare and break the quoting.
    if (std::string_view esc = ShortEscape(c, true); !esc.empty()) {
      out.append(esc);
      continue;
    }
    if (IsPrint(c)) {
      AppendRune(out, c);
      continue;
    }
    int digits;
    if (c < ' ' || c == 0x7F) {
      out.append("\\x");
      digits = 2;
    } else if (c < 0x10000) {
      out.append("\\u");
      digits = 4;
    } else {
      out.append("\\U");
      digits = 8;
    }
    // Takes four bits at a time from the top, which keeps leading zeros: 0x1B with two digits
    // gives 1 and then b.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      out.push_back(kHex[(c >> shift) & 0xF]);
  }
  out.push_back('"');
  return out;
}

}  // namespace kavro::base
