/* Preloaded into a test's interpreter (LD_PRELOAD): holds the first engine thread that takes one
 * of the interpreter's own locks while it has no Python thread state, which is the thread making
 * its thread state, with the interpreter's lock of its thread-state list held. The hold ends
 * half a second after a fork began (a fork that waits for the thread lets it go on), so the
 * fork either waits for the thread state to be made or copies that lock held into its child.
 *
 *   pause_thread_state_arm()     holds the next such thread
 *   pause_thread_state_held()    1 once a thread is held (and after)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static atomic_int armed;
static atomic_int held;
static atomic_llong fork_began_ns;

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void pause_thread_state_arm(void) { atomic_store(&armed, 1); }

int pause_thread_state_held(void) { return atomic_load(&held); }

static int engine_thread_without_thread_state(void) {
  static void* (*this_thread_state)(void);
  if (this_thread_state == NULL)
    *(void**)&this_thread_state = dlsym(RTLD_DEFAULT, "PyGILState_GetThisThreadState");
  char name[16] = "";
  return this_thread_state != NULL && this_thread_state() == NULL &&
         pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
         strncmp(name, "tarneldb", 8) == 0;
}

int sem_wait(sem_t* sem) {
  static int (*real)(sem_t*);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "sem_wait");
  int rc = real(sem);
  int expected = 1;
  if (atomic_load(&armed) && engine_thread_without_thread_state() &&
      atomic_compare_exchange_strong(&armed, &expected, 0)) {
    atomic_store(&held, 1);
    for (;;) {
      long long began = atomic_load(&fork_began_ns);
      if (began != 0 && now_ns() - began > 500000000LL) break;
      usleep(1000);
    }
  }
  return rc;
}

pid_t fork(void) {
  static pid_t (*real)(void);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "fork");
  long long zero = 0;
  atomic_compare_exchange_strong(&fork_began_ns, &zero, now_ns());
  return real();
}
