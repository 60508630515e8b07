// Files written for other programs, read back by a real peer: python3's json, tomllib and
// plistlib, strict about what those programs refuse.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kavro::testsupport {

enum class PeerFormat { kJSON, kTOML, kPlist };

// PythonDecodeFile decodes the file at path with python3 and returns the decoded value as JSON:
// objects keep the file's member order, dates and bytes come back as text. JSON's NaN and
// Infinity and text that is not UTF-8 are refused. Fails with python3's own message.
[[nodiscard]] base::Result<base::json::Value> PythonDecodeFile(std::string_view path,
                                                               PeerFormat format);

// PythonDecode is PythonDecodeFile for bytes held in memory.
[[nodiscard]] base::Result<base::json::Value> PythonDecode(std::string_view data,
                                                           PeerFormat format);

}  // namespace kavro::testsupport
