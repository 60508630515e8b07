// The catalog's data and how it is assembled; i18n.h is the interface for everyone else.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace kavro::i18n {

struct Message {
  std::string_view key;
  std::string_view ru;
  std::string_view en;
};

// One area's table of messages.
struct Table {
  std::string_view area;
  std::span<const Message> messages;
};

using Catalog = std::unordered_map<std::string_view, const Message*>;

// The shipped tables in merge order.
std::span<const Table> Tables();

// Build merges the tables into one catalog; a key present twice fails with
// "i18n: duplicate key <key>".
base::Result<Catalog> Build(std::span<const Table> tables);

}  // namespace kavro::i18n
