// The account that the fake server plays for trying the program by hand (`kavro-fakeserver
// --demo`): what a real account has at first, so that the whole road of the README works
// against it, and the person's part in the browser and the app done at once.
#pragma once

#include <string_view>

#include "fakeserver/fakeserver.h"

namespace kavro::fakeserver {

// The demo account's personal organisation, and the memory space it owns there.
inline constexpr std::string_view kDemoOrg = "org-demo";
inline constexpr std::string_view kDemoAccount = "account-demo";
inline constexpr std::string_view kDemoSpace = "space-demo-personal";
inline constexpr std::string_view kDemoSpaceSlug = "personal";

// PlayDemo makes the server play the demo account "demo": GET /v1/me answers its identity (every
// scope, the tracker, the personal organisation kDemoOrg); that organisation's sync holds the
// account's personal memory space, which the account may write to; device sign-ins are polled
// every second; and memory imports are applied at once (Store::AcceptMemoryImports).
void PlayDemo(Server& server);

// ApproveDemoDevices confirms every device sign-in that waits, as the demo person would in the
// browser.
void ApproveDemoDevices(Server& server);

}  // namespace kavro::fakeserver
