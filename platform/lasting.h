#pragma once
// An object made in place on first use and never destroyed: the signal thread, the terminal
// thread and the way out may still reach it while the process exits, after the static
// destructors have run. Held as a static (trivially destructible) of the function that
// hands it out.
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

template <typename T>
class lasting {
 public:
  template <typename... Args>
  explicit lasting(Args&&... args) : object_(::new (storage_) T(std::forward<Args>(args)...)) {}
  lasting(const lasting&) = delete;
  lasting& operator=(const lasting&) = delete;

  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  T* object_;
};

}  // namespace platform
