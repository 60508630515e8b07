/*
 * Turns request bodies into JSON values that hold only declared members of the declared types.
 * DecodeBody and DecodeLarge read up to a limit, parse, and pass the value to AsBody, which has
 * Check walk it recursively. Failures come back as error texts, while a body of JSON null is a
 * success without a value. TextOf and FlagOf then read single members from the result.
 */
#include "base/jsonread.h"
#include "base/strings.h"
#include "localapi/internal/api.h"

namespace kavro::localapi {

namespace {

// Null inside an array fits, but a null member never gets here because Check skips it first.
bool TypeFits(const base::json::Value& v, Field::Type type) {
  switch (type) {
    case Field::Type::kString:
      return v.is_string();
    case Field::Type::kBool:
      return v.is_boolean();
    case Field::Type::kInt:
      // A number held as floating point, such as 1.5, does not fit.
      return v.is_number_integer();
    case Field::Type::kObject:
      return v.is_object();
    case Field::Type::kObjects:
      if (!v.is_array()) return false;
      for (const auto& item : v) {
        if (!item.is_object() && !item.is_null()) return false;
      }
      return true;
    case Field::Type::kStrings:
      if (!v.is_array()) return false;
      for (const auto& item : v) {
        if (!item.is_string() && !item.is_null()) return false;
      }
      return true;
    case Field::Type::kAny:
      return true;
  }
  return false;
}

std::string_view TypeName(Field::Type type) {
  switch (type) {
    case Field::Type::kString:
      return "string";
    case Field::Type::kBool:
      return "bool";
    case Field::Type::kInt:
      return "int64";
    case Field::Type::kObject:
      return "object";
    case Field::Type::kObjects:
      return "[]object";
    case Field::Type::kStrings:
      return "[]string";
    case Field::Type::kAny:
      return "any";
  }
  return "";
}

// Check walks an object against its declared members; where names the object ("" at the top).
base::Status Check(const base::json::Value& object, const std::vector<Field>& declared,
                   const std::string& where) {
  // Iterating over what was sent, not what was declared, means a missing member raises no error;
  // callers must check for required ones themselves.
  for (const auto& [name, value] : object.items()) {
    const Field* field = nullptr;
    for (const Field& f : declared) {
      if (f.name == name) field = &f;
    }
    if (field == nullptr) return base::Fail("json: unknown field \"" + name + "\"");
    if (value.is_null()) continue;
    // The path grows with each level: "slug" inside an item of "notes" inside "package" is
    // reported as package.notes.slug. Array items add no index, so the message does not tell which
    // item failed.
    const std::string path = where.empty() ? name : where + "." + name;
    if (!TypeFits(value, field->type)) {
      return base::Fail("json: cannot unmarshal " + std::string(base::json::KindName(value)) +
                        " into field " + path + " of type " + std::string(TypeName(field->type)));
    }
    if (field->type == Field::Type::kObject) {
      if (auto st = Check(value, field->members, path); !st) return st;
    }
    if (field->type == Field::Type::kObjects) {
      for (const auto& item : value) {
        // A null item passes, so code that walks the array later must expect nulls among the
        // objects.
        if (item.is_null()) continue;
        if (auto st = Check(item, field->members, path); !st) return st;
      }
    }
  }
  return {};
}

// The decoded value as a body: an object of the declared members, or none for null.
base::Result<std::optional<base::json::Value>> AsBody(base::json::Value value,
                                                      const std::vector<Field>& declared) {
  if (value.is_null()) return std::optional<base::json::Value>();
  if (!value.is_object()) {
    return base::Fail("json: cannot unmarshal " + std::string(base::json::KindName(value)) +
                      " into an object");
  }
  if (auto st = Check(value, declared, ""); !st) return base::Fail(st.error());
  return std::optional<base::json::Value>(std::move(value));
}

}  // namespace

base::Result<std::optional<base::json::Value>> DecodeBody(httpserver::Request& r,
                                                          const std::vector<Field>& declared) {
  auto body = r.ReadBodyUpTo(kBodyLimit);
  if (!body) return base::Fail(body.error());
  // A blank body counts as no body here, whereas DecodeLarge refuses it with "EOF".
  if (base::TrimSpace(body->data).empty()) return std::optional<base::json::Value>();
  // Parsing comes before the look at body->more, so a first value that is complete within
  // kBodyLimit is accepted even if more bytes follow.
  auto value = base::json::ParseFirst(body->data);
  if (!value) {
    // A value cut at the limit fails as a body that ended too early.
    if (body->more) return base::Fail("unexpected EOF");
    return base::Fail(value.error());
  }
  return AsBody(std::move(*value), declared);
}

base::Result<std::optional<base::json::Value>> DecodeLarge(httpserver::Request& r, size_t limit,
                                                           const std::vector<Field>& declared) {
  auto body = r.ReadBodyUpTo(limit);
  if (!body) return base::Fail(body.error());
  // Parsing tens of megabytes only to refuse them would hold the request for nothing.
  if (body->more) return base::Fail("http: request body too large");
  if (base::TrimSpace(body->data).empty()) return base::Fail("EOF");
  auto value = base::json::ParseFirst(body->data);
  if (!value) return base::Fail(value.error());
  return AsBody(std::move(*value), declared);
}

// Without a body the result is an empty string. The reader's status is dropped, so callers cannot
// tell a missing body from an empty member.
std::string TextOf(const std::optional<base::json::Value>& body, std::string_view name) {
  std::string out;
  if (body) (void)base::json::ObjectReader(*body).Text(name, out);
  return out;
}

// Without a body the flag is false, the same as one sent as false.
bool FlagOf(const std::optional<base::json::Value>& body, std::string_view name) {
  bool out = false;
  if (body) (void)base::json::ObjectReader(*body).Bool(name, out);
  return out;
}

}  // namespace kavro::localapi
