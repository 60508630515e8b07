// The launchd property list: its rendering and a lenient streaming reader.
#include <string>
#include <string_view>

#include "base/escape.h"
#include "base/path.h"
#include "base/utf8.h"
#include "service/definition.h"

namespace kavro::service {
namespace {

void StringLine(std::string& out, int tabs, std::string_view value) {
  out.append(tabs, '\t');
  out += "<string>";
  out += base::EscapeXml(value, base::XmlEscape::kExact);
  out += "</string>\n";
}

void KeyLine(std::string& out, int tabs, std::string_view key) {
  out.append(tabs, '\t');
  out += "<key>";
  out += key;
  out += "</key>\n";
}

void Line(std::string& out, int tabs, std::string_view text) {
  out.append(tabs, '\t');
  out += text;
  out += '\n';
}

// What the reader hands on: element names without a namespace prefix, and character data with
// its entities resolved.
class XmlSink {
 public:
  virtual ~XmlSink() = default;
  virtual void Start(std::string_view name) = 0;
  virtual void End(std::string_view name) = 0;
  virtual void Text(std::string_view text) = 0;
};

// XmlReader reads XML the forgiving way: an unknown or malformed entity stays literal text, and an
// end tag that does not close the innermost element first closes the elements inside it. The
// first error (a broken tag, a bad character, an end tag with nothing open, the end of input)
// ends the reading.
class XmlReader {
 public:
  XmlReader(std::string_view in, XmlSink& sink) : in_(in), sink_(sink) {}

  void Run() {
    while (pos_ < in_.size()) {
      bool ok = in_[pos_] == '<' ? Markup() : CharData();
      if (!ok) return;
    }
  }

 private:
  static bool IsNameStart(char32_t c) {
    return c == '_' || c == ':' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
  }
  static bool IsNameChar(char32_t c) {
    return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9');
  }
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // LocalName drops a namespace prefix ("x:string" is "string").
  static std::string_view LocalName(std::string_view name) {
    size_t colon = name.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
    if (name.find(':', colon + 1) != std::string_view::npos) return name;
    return name.substr(colon + 1);
  }

  bool Name(std::string_view& name) {
    size_t start = pos_;
    while (pos_ < in_.size()) {
      base::Rune r = base::DecodeRune(in_, pos_);
      if (!r.valid) return false;
      if (pos_ == start ? !IsNameStart(r.cp) : !IsNameChar(r.cp)) break;
      pos_ += r.size;
    }
    name = in_.substr(start, pos_ - start);
    return !name.empty();
  }

  void SkipBlanks() {
    while (pos_ < in_.size() && IsBlank(in_[pos_])) ++pos_;
  }

  // Skip moves past the next occurrence of end; false when there is none.
  bool Skip(std::string_view end) {
    size_t at = in_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  bool Markup() {
    std::string_view rest = in_.substr(pos_);
    if (rest.starts_with("<?")) return Skip("?>");
    if (rest.starts_with("<!--")) {
      pos_ += 4;
      return Skip("-->");
    }
    if (rest.starts_with("<![CDATA[")) {
      pos_ += 9;
      size_t start = pos_;
      if (!Skip("]]>")) return false;
      std::string_view raw = in_.substr(start, pos_ - 3 - start);
      std::string text;
      if (!Characters(raw, /*entities=*/false, text)) return false;
      sink_.Text(text);
      return true;
    }
    if (rest.starts_with("<!")) return Declaration();
    if (rest.starts_with("</")) return EndTag();
    return StartTag();
  }

  // Declaration skips <!DOCTYPE ...> and its kin, with quoted texts and nested <...> inside.
  bool Declaration() {
    pos_ += 2;
    int depth = 1;
    char quote = 0;
    for (; pos_ < in_.size(); ++pos_) {
      char c = in_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>' && --depth == 0) {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  bool StartTag() {
    ++pos_;
    std::string_view name;
    if (!Name(name)) return false;
    for (;;) {
      SkipBlanks();
      if (pos_ >= in_.size()) return false;
      if (in_[pos_] == '>') {
        ++pos_;
        Open(name);
        return true;
      }
      if (in_.substr(pos_).starts_with("/>")) {
        pos_ += 2;
        Open(name);
        return Close(name);
      }
      if (!Attribute()) return false;
    }
  }

  // Attribute reads name="value", name='value', a bare name=value or a lone name, and drops it:
  // the property list carries nothing in attributes.
  bool Attribute() {
    std::string_view name;
    if (!Name(name)) return false;
    SkipBlanks();
    if (pos_ >= in_.size() || in_[pos_] != '=') return true;
    ++pos_;
    SkipBlanks();
    if (pos_ >= in_.size()) return false;
    char quote = in_[pos_];
    if (quote == '"' || quote == '\'') {
      ++pos_;
      return Skip(std::string_view(&quote, 1));
    }
    while (pos_ < in_.size() && !IsBlank(in_[pos_]) && in_[pos_] != '>' &&
           !in_.substr(pos_).starts_with("/>")) {
      ++pos_;
    }
    return true;
  }

  bool EndTag() {
    pos_ += 2;
    std::string_view name;
    if (!Name(name)) return false;
    SkipBlanks();
    if (pos_ >= in_.size() || in_[pos_] != '>') return false;
    ++pos_;
    return Close(name);
  }

  void Open(std::string_view name) {
    std::string_view local = LocalName(name);
    open_.emplace_back(local);
    sink_.Start(local);
  }

  // Close ends the elements up to and including the innermost one called name; with no such
  // element open it ends them all and then fails, as an end tag with nothing open does.
  bool Close(std::string_view name) {
    std::string_view local = LocalName(name);
    for (;;) {
      if (open_.empty()) return false;
      std::string innermost = std::move(open_.back());
      open_.pop_back();
      sink_.End(innermost);
      if (innermost == local) return true;
    }
  }

  bool CharData() {
    size_t end = in_.find('<', pos_);
    if (end == std::string_view::npos) end = in_.size();
    std::string text;
    if (!Characters(in_.substr(pos_, end - pos_), /*entities=*/true, text)) return false;
    pos_ = end;
    sink_.Text(text);
    return true;
  }

  // Characters decodes raw character data into text: line ends become "\n" and, when entities is
  // true, known entities and character references are resolved. A byte that is not UTF-8, or a
  // character XML does not allow, is an error.
  static bool Characters(std::string_view raw, bool entities, std::string& text) {
    for (size_t i = 0; i < raw.size();) {
      char c = raw[i];
      if (c == '\r') {
        text += '\n';
        i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
        continue;
      }
      if (c == '&' && entities) {
        i += Entity(raw.substr(i), text);
        continue;
      }
      base::Rune r = base::DecodeRune(raw, i);
      if (!r.valid || !base::IsXmlChar(r.cp)) return false;
      text.append(raw.substr(i, r.size));
      i += r.size;
    }
    return true;
  }

  // Entity appends what the reference at the start of s stands for and returns the bytes it
  // used; an unknown or malformed one leaves its "&" as literal text.
  static size_t Entity(std::string_view s, std::string& text) {
    size_t semi = s.find(';');
    std::string_view body = semi == std::string_view::npos ? "" : s.substr(1, semi - 1);
    char32_t cp = 0;
    if (body == "lt") {
      cp = '<';
    } else if (body == "gt") {
      cp = '>';
    } else if (body == "amp") {
      cp = '&';
    } else if (body == "apos") {
      cp = '\'';
    } else if (body == "quot") {
      cp = '"';
    } else if (body.size() > 1 && body[0] == '#') {
      cp = CharRef(body.substr(1));
    }
    if (cp == 0) {
      text += '&';
      return 1;
    }
    base::AppendRune(text, cp);
    return semi + 1;
  }

  // CharRef reads the digits of "&#65;" or "&#x41;"; 0 when they name no allowed character.
  static char32_t CharRef(std::string_view digits) {
    int base = 10;
    if (!digits.empty() && digits[0] == 'x') {
      base = 16;
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 8) return 0;
    char32_t value = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      }
      if (d < 0) return 0;
      value = value * base + d;
    }
    return base::IsXmlChar(value) ? value : 0;
  }

  std::string_view in_;
  size_t pos_ = 0;
  XmlSink& sink_;
  std::vector<std::string> open_;
};

// PlistGatherer keeps the program arguments, the environment and BundleProgram as the elements
// go by. The text buffer holds the character data since the last tag, so at an end tag it is
// exactly that element's text.
class PlistGatherer : public XmlSink {
 public:
  explicit PlistGatherer(Definition& out) : out_(out) {}

  void Start(std::string_view name) override {
    text_.clear();
    if (name != "dict" && name != "array") return;
    ++depth_;
    if (depth_ == 2) section_ = top_key_;
  }

  void End(std::string_view name) override {
    if (name == "key") {
      if (depth_ == 1) {
        top_key_ = text_;
      } else if (section_ == "EnvironmentVariables") {
        env_key_ = text_;
      }
    } else if (name == "dict" || name == "array") {
      if (depth_ == 2) section_.clear();
      --depth_;
    } else if (name == "string") {
      String();
    }
    text_.clear();
  }

  void Text(std::string_view text) override { text_ += text; }

 private:
  void String() {
    if (depth_ == 1 && top_key_ == "BundleProgram") {
      out_.bundle_program = text_;
    } else if (depth_ == 2 && section_ == "ProgramArguments") {
      out_.args.push_back(text_);
    } else if (depth_ == 2 && section_ == "EnvironmentVariables" && !env_key_.empty()) {
      out_.env[env_key_] = text_;
      env_key_.clear();
    }
  }

  Definition& out_;
  int depth_ = 0;
  std::string top_key_, section_, env_key_, text_;
};

}  // namespace

std::string RenderPlist(std::string_view bin, std::string_view kavro_home, std::string_view log_dir,
                        std::string_view bundle_id) {
  std::string out;
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!-- Kavro: background service (kavro service install). Do not edit: install rewrites it, "
      "kavro service uninstall removes it. -->\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  KeyLine(out, 1, "Label");
  StringLine(out, 1, kLabel);
  KeyLine(out, 1, "ProgramArguments");
  Line(out, 1, "<array>");
  for (const std::string& arg : DaemonArgs(bin, log_dir)) StringLine(out, 2, arg);
  Line(out, 1, "</array>");
  KeyLine(out, 1, "EnvironmentVariables");
  Line(out, 1, "<dict>");
  KeyLine(out, 2, "KAVRO_HOME");
  StringLine(out, 2, kavro_home);
  Line(out, 1, "</dict>");
  KeyLine(out, 1, "RunAtLoad");
  Line(out, 1, "<true/>");
  KeyLine(out, 1, "KeepAlive");
  Line(out, 1, "<dict>");
  KeyLine(out, 2, "SuccessfulExit");
  Line(out, 2, "<false/>");
  Line(out, 1, "</dict>");
  KeyLine(out, 1, "ThrottleInterval");
  Line(out, 1, "<integer>10</integer>");
  std::string log_path = base::path::Join(log_dir, "daemon.stderr.log");
  KeyLine(out, 1, "StandardOutPath");
  StringLine(out, 1, log_path);
  KeyLine(out, 1, "StandardErrorPath");
  StringLine(out, 1, log_path);
  if (!bundle_id.empty()) {
    KeyLine(out, 1, "AssociatedBundleIdentifiers");
    Line(out, 1, "<array>");
    StringLine(out, 2, bundle_id);
    Line(out, 1, "</array>");
  }
  out += "</dict>\n</plist>\n";
  return out;
}

Definition ParsePlist(std::string_view data) {
  Definition out;
  PlistGatherer gatherer(out);
  XmlReader(data, gatherer).Run();
  return out;
}

}  // namespace kavro::service
