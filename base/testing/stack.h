#pragma once
// Runs a function on a thread of a given stack size, for tests of code that must not recurse
// per level of what it reads (a request thread has 1 MiB).
#include <pthread.h>

#include <cstddef>
#include <string>
#include <stdexcept>

namespace base::testing {

template <class F>
void OnStack(size_t bytes, F fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        (*static_cast<F*>(p))();
        return nullptr;
      },
      &fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
}

// JSON text nested `depth` containers deep, objects and arrays by turns, around the number 1.
inline std::string NestedJson(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"k\":";
  text += "1";
  for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
  return text;
}

}  // namespace base::testing
