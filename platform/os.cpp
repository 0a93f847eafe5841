// The operating system side of the platform layer: POSIX threads, sleeps and the executable's path.
#include "platform/os.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

const BuildFacts* ExecutableBuild = nullptr;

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

bool start_thread(void (*entry)(), const char* name) {
  // std::thread reports failure by exception; pthread reports it by value, which the runtime needs.
  struct Start {
    void (*entry)();
    char name[16];  // the system's limit, with the terminating zero
  };
  Start* start = new (std::nothrow) Start{entry, {}};
  if (start == nullptr) return false;
  std::snprintf(start->name, sizeof start->name, "%s", name);
  auto trampoline = [](void* argument) -> void* {
    Start* s = static_cast<Start*>(argument);
    void (*run)() = s->entry;
    // Named by itself, before it runs anything: no moment under the starter's name.
    pthread_setname_np(pthread_self(), s->name);
    delete s;
    run();
    return nullptr;
  };
  pthread_t thread;
  if (pthread_create(&thread, nullptr, trampoline, start) != 0) {
    delete start;
    return false;
  }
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

// Made at their first use, never before main: a descriptor made then could take the number of a
// closed standard stream before fill_closed_standard_streams fills it. eventfd is a plain system
// call, so even a signal handler may be the first to make one.
static std::atomic<int> ProgramWakeFd{-1};
static std::atomic<int> DisplayWakeFd{-1};
std::atomic<int> MainThreadWake{-1};

int wake_descriptor(std::atomic<int>& slot) {
  int fd = slot.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;
  if (slot.compare_exchange_strong(fd, made, std::memory_order_acq_rel)) return made;
  close(made);  // another thread made it first
  return fd;
}

static void wait_for_wake(int fd, uint32_t timeout_ms) {
  if (fd < 0) {
    sleep_ms(timeout_ms);
    return;
  }
  pollfd wake{fd, POLLIN, 0};
  if (poll(&wake, 1, static_cast<int>(timeout_ms)) > 0) {
    uint64_t count = 0;
    if (read(fd, &count, sizeof count) < 0) {
      // Another reader took it: the wake was seen all the same.
    }
  }
}

static void wake(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
    // The counter is full: wakes are waiting already.
  }
}

void wait_for_program_wake(uint32_t timeout_ms) { wait_for_wake(wake_descriptor(ProgramWakeFd), timeout_ms); }
void wake_program_thread() { wake(wake_descriptor(ProgramWakeFd)); }
void wait_for_display_wake(uint32_t timeout_ms) { wait_for_wake(wake_descriptor(DisplayWakeFd), timeout_ms); }
void wake_display_thread() { wake(wake_descriptor(DisplayWakeFd)); }
void wait_for_main_thread_wake(uint32_t timeout_ms) { wait_for_wake(wake_descriptor(MainThreadWake), timeout_ms); }

void prepare_thread_wakes() {
  wake_descriptor(ProgramWakeFd);
  wake_descriptor(DisplayWakeFd);
  wake_descriptor(MainThreadWake);
}

void end_process(int32_t code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

bool fill_closed_standard_streams() {
  bool filled = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one: the lower ones are open by now.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      filled = false;
    } else if (opened != fd) {
      // Not reached while 0..fd-1 are open; kept so a surprise never leaves a stray descriptor.
      dup2(opened, fd);
      close(opened);
    }
  }
  return filled;
}

void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

uint64_t address_space_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

void share_one_heap_under_address_limit() {
  if (address_space_limit() != 0) mallopt(M_ARENA_MAX, 1);
}

bool out_of_descriptors(char* reason, size_t reason_size) {
  const int spare = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (spare >= 0) {
    close(spare);
    return false;
  }
  if (errno != EMFILE) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    std::snprintf(reason, reason_size, "the process is out of file descriptors (its limit is %llu)",
                  static_cast<unsigned long long>(limit.rlim_cur));
  else
    std::snprintf(reason, reason_size, "the process is out of file descriptors");
  return true;
}
