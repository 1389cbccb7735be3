// exit_guard.h - the tests' main: a test program that exit() ends early fails
#pragma once

namespace testkit {

// A test whose code is meant to end the process through exit() (in a death
// test's child) says so first; any other exit before the tests have ended
// makes the program fail with status 1, whatever status exit was given.
void allowExit();

} // namespace testkit
