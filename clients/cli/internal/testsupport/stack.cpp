/*
 * Builds deeply nested JSON and runs work on a thread of a chosen stack size, so that recursion
 * can be tested against a known limit.
 */
#include "testsupport/stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>

namespace kavro::testsupport {
namespace {

void* Run(void* fn) {
  (*static_cast<const std::function<void()>*>(fn))();
  return nullptr;
}

}  // namespace

void RunWithStack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  const int set = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // A refused stack size takes the same path as a failed creation, so the attributes are destroyed
  // before the assertion returns.
  const int made =
      set == 0 ? ::pthread_create(&thread, &attr, Run, const_cast<std::function<void()>*>(&fn))
               : set;
  ::pthread_attr_destroy(&attr);
  ASSERT_EQ(made, 0) << "pthread: " << std::strerror(made);
  ::pthread_join(thread, nullptr);
}

std::string NestedJSON(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "{\"a\":" : "[";
  text += "1";
  // Closes from the innermost level out: 3 levels give {"a":[{"a":1}]}.
  for (std::size_t i = levels; i-- > 0;) text += i % 2 == 0 ? "}" : "]";
  return text;
}

}  // namespace kavro::testsupport
