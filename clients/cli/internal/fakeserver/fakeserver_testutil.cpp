/*
 * ADD_FAILURE records a failed start without ending the test, so callers must check for nullptr
 * before going on.
 */
#include "fakeserver/fakeserver_testutil.h"

#include <gtest/gtest.h>

namespace kavro::fakeserver {

std::unique_ptr<Server> StartForTest() {
  auto fake = Server::Start();
  if (!fake) {
    ADD_FAILURE() << "the fake server did not start: " << fake.error().message;
    return nullptr;
  }
  return std::move(*fake);
}

}  // namespace kavro::fakeserver
