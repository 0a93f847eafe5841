// A preload for end-to-end tests that steps the wall clock of the process it is loaded into, on
// command, while its monotonic clock runs on untouched: what NTP, a resumed virtual machine or a
// user setting the time does to a running program.
//
// QV_WALL_STEP_FILE names a command file. A thread of the preload looks for it every few
// milliseconds; it holds one number, the milliseconds from the process's start (as the wall clock
// read it when the preload was loaded) to put the wall clock at: "-200" steps it to 0.2 s before
// the start, "86400000" to a day after it. The preload then deletes the command file and writes
// the same path with ".done" appended, whole, so the test knows the step is in effect; later
// commands step again from the real clock. CLOCK_REALTIME (and its coarse form), gettimeofday
// and time follow the step; every other clock is left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*ClockFunction)(clockid_t, struct timespec*);

static ClockFunction RealClock;
static _Atomic long long OffsetNs;
static long long StartNs;
static char CommandPath[4096];

static long long real_ns(clockid_t clock) {
  struct timespec ts;
  if (RealClock == NULL || RealClock(clock, &ts) != 0) return 0;
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void take_command(void) {
  FILE* file = fopen(CommandPath, "r");
  if (file == NULL) return;
  long long from_start_ms = 0;
  const int read = fscanf(file, "%lld", &from_start_ms);
  fclose(file);
  if (read != 1) return;  // not written whole yet: read again next time
  atomic_store(&OffsetNs, StartNs + from_start_ms * 1000000LL - real_ns(CLOCK_REALTIME));
  unlink(CommandPath);
  char done[sizeof CommandPath + 8], part[sizeof CommandPath + 16];
  snprintf(done, sizeof done, "%s.done", CommandPath);
  snprintf(part, sizeof part, "%s.done.part", CommandPath);
  FILE* out = fopen(part, "w");
  if (out == NULL) return;
  fprintf(out, "%lld\n", from_start_ms);
  if (fclose(out) == 0) rename(part, done);
}

static void* watch_commands(void* unused) {
  (void)unused;
  for (;;) {
    take_command();
    const struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return NULL;
}

__attribute__((constructor)) static void wall_clock_step_init(void) {
  RealClock = (ClockFunction)dlsym(RTLD_NEXT, "clock_gettime");
  StartNs = real_ns(CLOCK_REALTIME);
  const char* path = getenv("QV_WALL_STEP_FILE");
  if (path == NULL || path[0] == '\0' || strlen(path) >= sizeof CommandPath) return;
  strcpy(CommandPath, path);
  pthread_t thread;
  if (pthread_create(&thread, NULL, watch_commands, NULL) == 0) pthread_detach(thread);
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
  if (RealClock == NULL) RealClock = (ClockFunction)dlsym(RTLD_NEXT, "clock_gettime");
  const int result = RealClock(clock, ts);
  if (result != 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) return result;
  long long ns = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + atomic_load(&OffsetNs);
  ts->tv_sec = (time_t)(ns / 1000000000LL);
  ts->tv_nsec = (long)(ns % 1000000000LL);
  if (ts->tv_nsec < 0) {
    ts->tv_nsec += 1000000000L;
    ts->tv_sec -= 1;
  }
  return 0;
}

int gettimeofday(struct timeval* tv, void* zone) {
  (void)zone;
  struct timespec ts;
  const int result = clock_gettime(CLOCK_REALTIME, &ts);
  if (result == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return result;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
