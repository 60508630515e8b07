// What the sign-in commands (`login`, `logout`, `status`) share with the other commands that need
// the agent's sign-in, and their texts that do not depend on a run.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "auth/manager.h"
#include "cli/env.h"

namespace kavro::cli {

// FirstNonEmpty returns the first text that is not empty once ASCII white space is cut from both
// ends, itself cut; "" when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// HumanDuration is a token's remaining time in whole minutes, rounded to the nearest minute (a
// half minute away from zero): "%dh%02dm" from one hour on, else "%dm" (29 s is "0m", 90 s "2m",
// 59 min 40 s "1h00m").
std::string HumanDuration(std::chrono::nanoseconds d);

// AgentManager is the token manager of the machine's agent for the run's home folder, its
// credential stores reading the run's environment.
auth::Manager AgentManager(const Env& env);

}  // namespace kavro::cli
