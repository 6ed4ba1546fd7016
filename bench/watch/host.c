// The watcher side of libvigilet in the benchmark: a plain C host that loads
// the library as a host does and nothing else, so its memory is the library's
// plus what any C program carries (as inotifywait's is its library's plus the
// same). Spawned by watch_burst compare; speaks to it through standard input
// and output.
//   watch_host burst|storm|subs|idle DIR
//     burst, storm  watch DIR, say "ready", then print "c|m|r|s PATH" per change
//                   or rescan until standard input ends
//     subs          watch the 200 folders DIR/r000..r199, say "ready", wait for
//                   a line, unsubscribe them all, say "released", wait again
//     idle          open the library, say "ready", wait
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vigilet.h"

enum { SUBSCRIPTIONS = 200 };

static struct {
  void* (*open)(void);
  int32_t (*wake)(void*);
  int32_t (*subscribe)(void*, uint32_t, const uint8_t*, size_t, int32_t, const uint8_t*, size_t);
  int32_t (*unsubscribe)(void*, uint32_t);
  int32_t (*take)(void*, uint8_t*, size_t);
  const char* (*error)(void);
  void* engine;
  int fd;
} v;

// A host's buffer: whole records, many at a time.
static uint8_t buffer[64 << 10];

static void die(const char* what, const char* detail) {
  fprintf(stderr, "watch_host: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

static void* symbol(void* lib, const char* name) {
  void* found = dlsym(lib, name);
  if (!found) die("no symbol", name);
  return found;
}

static void load(void) {
  void* lib = dlopen(VIGILET_LIBRARY_PATH, RTLD_NOW);
  if (!lib) die("cannot load the library", dlerror());
  *(void**)&v.open = symbol(lib, "watch_open");
  *(void**)&v.wake = symbol(lib, "watch_wake");
  *(void**)&v.subscribe = symbol(lib, "watch_subscribe");
  *(void**)&v.unsubscribe = symbol(lib, "watch_unsubscribe");
  *(void**)&v.take = symbol(lib, "watch_take");
  *(void**)&v.error = symbol(lib, "watch_error");
  v.engine = v.open();
  if (!v.engine) die(v.error(), NULL);
  v.fd = v.wake(v.engine);
}

static void watch(uint32_t id, const char* dir) {
  if (v.subscribe(v.engine, id, (const uint8_t*)dir, strlen(dir), 1, NULL, 0) != 0) die(v.error(), NULL);
}

// Waits for the wake byte, then hands every record taken to seen(kind, path,
// length); stops when seen returns non-zero. Standard output is flushed after
// each drain cycle.
static void drain(int (*seen)(uint8_t kind, const char* path, uint32_t length)) {
  for (;;) {
    struct pollfd p = {v.fd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) {
      char bytes[64];
      if (read(v.fd, bytes, sizeof bytes) < 0) die("cannot read the wake pipe", NULL);
    }
    for (;;) {
      int32_t n = v.take(v.engine, buffer, sizeof buffer);
      if (n < 0) die(v.error(), NULL);
      if (n == 0) break;
      for (size_t at = 0; at < (size_t)n;) {
        const uint8_t* r = buffer + at;
        uint32_t path, extra;
        memcpy(&path, r + 6, 4);
        memcpy(&extra, r + 10 + path, 4);
        at += WATCH_RECORD_HEAD + path + extra;
        if (r[4] == WATCH_FAILED) {
          fprintf(stderr, "watch_host: %.*s\n", (int)extra, (const char*)r + WATCH_RECORD_HEAD + path);
          exit(1);
        }
        if (seen(r[4], (const char*)r + 10, path)) return;
      }
    }
    fflush(stdout);
  }
}

static void line(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}

// Blocks until the driver closes standard input or writes a line to it.
static void wait_for_driver(void) {
  char byte;
  while (read(0, &byte, 1) == 1 && byte != '\n') {
  }
}

static void* end_with_driver(void* unused) {
  (void)unused;
  wait_for_driver();
  _exit(0);
}

static void settle(void) {
  // The request workers end just after their records.
  struct timespec pause = {0, 100 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

static int subscribed(uint8_t kind, const char* path, uint32_t length) {
  (void)path, (void)length;
  return kind == WATCH_SUBSCRIBED;
}

static int counted;
static int all_subscribed(uint8_t kind, const char* path, uint32_t length) {
  (void)path, (void)length;
  return kind == WATCH_SUBSCRIBED && ++counted == SUBSCRIPTIONS;
}
static int all_unsubscribed(uint8_t kind, const char* path, uint32_t length) {
  (void)path, (void)length;
  return kind == WATCH_UNSUBSCRIBED && ++counted == SUBSCRIPTIONS;
}

// Every change and rescan as a line, as the peers print theirs.
static int print_change(uint8_t kind, const char* path, uint32_t length) {
  if (kind >= WATCH_APPEARED && kind <= WATCH_RESCAN) printf("%c %.*s\n", "cmrs"[kind - WATCH_APPEARED], (int)length, path);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: watch_host burst|storm|subs|idle DIR\n");
    return 2;
  }
  const char* mode = argv[1];
  const char* dir = argv[2];
  load();
  if (strcmp(mode, "idle") == 0) {
    line("ready");
    wait_for_driver();
    return 0;
  }
  if (strcmp(mode, "subs") == 0) {
    char root[4096];
    for (int r = 0; r < SUBSCRIPTIONS; ++r) {
      snprintf(root, sizeof root, "%s/r%03d", dir, r);
      watch((uint32_t)r + 1, root);
    }
    drain(all_subscribed);
    settle();
    line("ready");
    wait_for_driver();
    for (int r = 0; r < SUBSCRIPTIONS; ++r) v.unsubscribe(v.engine, (uint32_t)r + 1);
    counted = 0;
    drain(all_unsubscribed);
    settle();
    line("released");
    wait_for_driver();
    return 0;
  }
  watch(1, dir);
  drain(subscribed);
  line("ready");
  // The driver ends the watch by closing standard input.
  pthread_t ender;
  if (pthread_create(&ender, NULL, end_with_driver, NULL) != 0) die("cannot start a thread", NULL);
  drain(print_change);
  return 0;
}
