#pragma once
// The outcome of a wait or a comparison: passed, or failed with the reason. The kit does not
// depend on a test framework; GoogleTest takes a check wherever it takes an
// AssertionResult (testkit/gtest.h), and a benchmark tests it as a bool.
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace testkit {

class check {
 public:
  static check pass() { return check(true); }
  static check fail() { return check(false); }

  explicit operator bool() const { return ok_; }
  const std::string& message() const { return message_; }
  friend std::ostream& operator<<(std::ostream& out, const check& c) { return out << c.message_; }

  template <typename T>
  check& operator<<(const T& part) {
    std::ostringstream out;
    out << part;
    message_ += out.str();
    return *this;
  }

  // To anything built like GoogleTest's AssertionResult: from the bool, then the message.
  template <typename Result>
  requires requires(Result r) { r.failure_message(); }
  operator Result() const {
    Result r(ok_);
    if (!ok_) r << message_;
    return r;
  }

 private:
  explicit check(bool ok) : ok_(ok) {}
  bool ok_;
  std::string message_;
};

// A fault the kit found outside any check's result (a descriptor it could not make, a wrapper's
// report): handed to the reporter, by default written to standard error.
using failure_reporter = void (*)(const std::string& what);
void set_failure_reporter(failure_reporter reporter);
void report_failure(const std::string& what);

}  // namespace testkit
