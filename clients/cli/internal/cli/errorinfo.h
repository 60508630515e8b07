// The error object of the JSON documents the desktop app reads from the service and the automatic
// connect commands.
#pragma once

#include <string>

#include "base/json.h"

namespace kavro::cli {

struct ErrorInfo {
  std::string code;     // what kind of failure, for the app to act on
  std::string message;  // the message as the command would print it

  base::json::Value ToJSON() const;
};

}  // namespace kavro::cli
