// Deep input for tests of the nesting limit, and running a test's work on a thread with a stack of
// a chosen size, as the program's workers have.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kavro::testsupport {

// RunWithStack runs fn on a new thread whose stack is stack_bytes, and waits for it. A thread
// that cannot be made fails the running test.
void RunWithStack(std::size_t stack_bytes, const std::function<void()>& fn);

// NestedJSON is a JSON text nested levels deep around the number 1: objects {"a": ...} and arrays
// [...] by turns, the outermost an object.
std::string NestedJSON(std::size_t levels);

}  // namespace kavro::testsupport
