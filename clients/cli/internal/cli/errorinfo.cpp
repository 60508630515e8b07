/*
 * Turns an error's code and message into a JSON object of two strings.
 */
#include "cli/errorinfo.h"

#include <nlohmann/json.hpp>

namespace kavro::cli {

base::json::Value ErrorInfo::ToJSON() const {
  base::json::Value v = base::json::Value::object();
  v["code"] = code;
  v["message"] = message;
  return v;
}

}  // namespace kavro::cli
