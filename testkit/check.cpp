/*
 * Hands fault reports to one process-wide handler, held in an atomic pointer so that it can be
 * replaced while threads report.
 */
#include "testkit/check.h"

#include <atomic>
#include <cstdio>

namespace testkit {
namespace {

void to_stderr(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
}

std::atomic<failure_reporter> reporter{to_stderr};

}  // namespace

void set_failure_reporter(failure_reporter r) {
  reporter.store(r ? r : to_stderr);
}

void report_failure(const std::string& what) {
  reporter.load()(what);
}

}  // namespace testkit
