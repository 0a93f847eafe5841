// The operating system side of the platform layer: POSIX threads, sleeps and the executable's path.
#include "platform/os.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

size_t executable_path(char* buffer, size_t buffer_size) {
  if (buffer_size == 0) return 0;
  const ssize_t length = readlink("/proc/self/exe", buffer, buffer_size - 1);
  if (length <= 0) {
    buffer[0] = 0;
    return 0;
  }
  buffer[length] = 0;
  return static_cast<size_t>(length);
}

bool start_thread(void (*entry)()) {
  // std::thread reports failure by exception; pthread reports it by value, which the runtime needs.
  pthread_t thread;
  auto trampoline = [](void* argument) -> void* {
    reinterpret_cast<void (*)()>(argument)();
    return nullptr;
  };
  if (pthread_create(&thread, nullptr, trampoline, reinterpret_cast<void*>(entry)) != 0) return false;
  pthread_detach(thread);
  return true;
}

void sleep_ms(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&request, &request) != 0) {
  }
}

void end_process(int32_t code) {
  std::fflush(nullptr);
  std::_Exit(code);
}
