/*
 * Checks a wait status against an expected exit code or signal, and on a mismatch passes it to a
 * shared helper that words the failure.
 */
#pragma once
// How a forked child ended, as assertions that say what happened instead.
#include <gtest/gtest.h>
#include <sys/wait.h>

inline testing::AssertionResult ended_otherwise(int status) {
  if (WIFEXITED(status))
    return testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
  // Any status but an exit is taken as death by signal, so a stopped child's must not come here.
  return testing::AssertionFailure() << "killed by signal " << WTERMSIG(status);
}

inline testing::AssertionResult exited(int status, int code) {
  // The status keeps an exit code's low 8 bits, so a code outside 0 to 255 never matches.
  if (WIFEXITED(status) && WEXITSTATUS(status) == code) return testing::AssertionSuccess();
  return ended_otherwise(status);
}

inline testing::AssertionResult killed_by(int status, int sig) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == sig) return testing::AssertionSuccess();
  return ended_otherwise(status);
}
