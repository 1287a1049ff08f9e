// What a piece of code prints on standard output, for the suites that check
// the emulator's and the drivers' messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kvra_test {

// Runs f and returns what it printed on standard output.
template <class F>
std::string stdout_of(F&& f) {
  testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace kvra_test
