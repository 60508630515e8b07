// The signed-in account at the fake server: its settings, time zone and registered machines.
#pragma once

#include <string>

namespace kavro::fakeserver {

// The server's shared state (internal/state.h).
struct State;

class Account {
 public:
  explicit Account(State& state) : state_(&state) {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // The account settings (a JSON text) that GET /v1/me/settings answers from now on; until they
  // are set it answers 404, as a server without account settings does.
  void SetSettings(std::string json);
  // The account's time zone as PATCH /v1/me left it ("" when none).
  std::string TimeZone() const;

  // ForgetMachines makes POST /v1/machines answer 404 for every machine id registered so far.
  void ForgetMachines();
  // With tokenless on, POST /v1/machines answers without an access token.
  void SetMachineAnswersWithoutToken(bool tokenless);

 private:
  State* state_;
};

}  // namespace kavro::fakeserver
