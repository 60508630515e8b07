// Whether this process is one of the project's test executables.
//
// Their own main turns the switch on before any test runs; nothing else can, neither the
// program's name nor its environment, so the shipped program never behaves as a test build.
// Code that must not touch the machine from a test (the system's service manager, for one)
// asks IsTestBuild().
#pragma once

namespace kavro::base {

// MarkTestBuild is called once by the test executables' main, before anything else runs.
void MarkTestBuild();

bool IsTestBuild();

}  // namespace kavro::base
