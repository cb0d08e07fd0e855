/*
 * Starts a named thread with the taken signals blocked, and names it in failures.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <utility>

#include "platform/signals.h"

namespace platform {

std::thread start_thread(const char* name, std::function<void()> body) {
  block_taken_signals();
  try {
    // Only the pointer is captured, so name must outlive this call.
    return std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), std::string(name) + " thread");
  }
}

}  // namespace platform
