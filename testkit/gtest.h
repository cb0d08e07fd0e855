#pragma once
// The kit in GoogleTest: a check passes as an AssertionResult (ASSERT_TRUE(p.wait_exit()...)
// shows its message), and a fault the kit reports outside a check fails the running test.
#include "gtest/gtest.h"
#include "testkit/check.h"

namespace testkit {

inline const bool reports_to_gtest = [] {
  set_failure_reporter([](const std::string& what) { ADD_FAILURE() << what; });
  return true;
}();

}  // namespace testkit
