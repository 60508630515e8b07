// Environment lookups that tests can replace: functions take a Getenv, and a null one stands for
// the process environment.
#pragma once

#include <functional>
#include <string>

namespace kavro::base {

// Reads one environment variable; "" when it is unset.
using Getenv = std::function<std::string(const std::string& name)>;

// ProcessGetenv reads the process environment.
std::string ProcessGetenv(const std::string& name);

// Env reads name through getenv, or from the process environment when getenv is null.
std::string Env(const Getenv& getenv, const std::string& name);

}  // namespace kavro::base
