// Runs one fuzz input on a thread with a 256 MiB stack, as plcc runs its passes: the passes
// recurse along the tree, and at the parser's limits a sanitizer build's frames outgrow the
// main thread's 8 MiB, which would be a finding of the harness, not of plcc.
#pragma once

#include <pthread.h>

#include <cstdlib>

template <class F>
void on_big_stack(F&& body) {
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t{256} << 20) != 0 ||
      pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            (*static_cast<F*>(p))();
            return nullptr;
          },
          &body) != 0) {
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}
