// Starting the fake server inside a test.
#pragma once

#include <memory>

#include "fakeserver/fakeserver.h"

namespace kavro::fakeserver {

// StartForTest starts a fake server on a free loopback port; a failure fails the running test
// and gives nullptr.
std::unique_ptr<Server> StartForTest();

}  // namespace kavro::fakeserver
