/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* baseline-threaded: the classic plain-libfcgi server that benchmarks
 * compare libdovrik with.  N threads share one listening socket, each
 * looping FCGX_InitRequest / FCGX_Accept_r / FCGX_Finish_r on its own
 * request record, as libfcgi's own threaded example does.  Linux's accept()
 * is safe to call from several threads at once, so no accept mutex.
 *
 *   baseline-threaded --socket PATH [--threads N]
 *
 * Paths: /hello (fixed answer), /upload (reads the body in 64 KiB pieces
 * and answers its length), /sleep (10 ms in the handler, then /hello's
 * answer).  SIGTERM or SIGINT removes the socket and exits.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fcgiapp.h>

#include "bench-responses.h"
#include "bench-server.h"

/* Same backlog as libdovrik's listener, so neither side queues more
 * connections in the kernel than the other. */
#define BACKLOG 10

static int listen_fd = -1;

static void
handle (FCGX_Request *r)
{
  const char *uri = FCGX_GetParam ("REQUEST_URI", r->envp);
  size_t len = uri ? strcspn (uri, "?") : 0;

  if (uri && len == 6 && strncmp (uri, "/hello", 6) == 0) {
    FCGX_PutStr (BENCH_HELLO_RESPONSE, (int) sizeof BENCH_HELLO_RESPONSE - 1, r->out);
  } else if (uri && len == 7 && strncmp (uri, "/upload", 7) == 0) {
    char piece[BENCH_BODY_PIECE];
    unsigned long long total = 0;
    int n;
    while ((n = FCGX_GetStr (piece, (int) sizeof piece, r->in)) > 0)
      total += (unsigned long long) n;
    FCGX_FPrintF (r->out, BENCH_UPLOAD_HEAD "%llu\n", total);
  } else if (uri && len == 6 && strncmp (uri, "/sleep", 6) == 0) {
    struct timespec ts = { 0, BENCH_SLEEP_US * 1000L };
    while (nanosleep (&ts, &ts) < 0 && errno == EINTR)
      ;
    FCGX_PutStr (BENCH_HELLO_RESPONSE, (int) sizeof BENCH_HELLO_RESPONSE - 1, r->out);
  } else {
    FCGX_PutStr (BENCH_NOT_FOUND_RESPONSE, (int) sizeof BENCH_NOT_FOUND_RESPONSE - 1, r->out);
  }
}

static void *
serve (void *unused)
{
  FCGX_Request r;
  (void) unused;
  FCGX_InitRequest (&r, listen_fd, 0);
  while (FCGX_Accept_r (&r) >= 0) {
    handle (&r);
    FCGX_Finish_r (&r);
  }
  return NULL;
}

int
main (int argc, char **argv)
{
  const char *path = NULL;
  int threads = 8;
  int i;
  sigset_t stop;

  bench_server_options (argc, argv, &path, &threads);
  if (threads < 1)
    bench_usage (argv[0]);

  if (FCGX_Init () != 0) {
    fprintf (stderr, "FCGX_Init failed\n");
    return 1;
  }
  listen_fd = FCGX_OpenSocket (path, BACKLOG);
  if (listen_fd < 0) {
    fprintf (stderr, "cannot listen on %s\n", path);
    return 1;
  }
  chmod (path, 0770);

  bench_block_stop_signals (&stop);
  for (i = 0; i < threads; i++) {
    pthread_t t;
    if (pthread_create (&t, NULL, serve, NULL) != 0) {
      fprintf (stderr, "cannot start thread %d\n", i);
      return 1;
    }
    pthread_detach (t);
  }
  bench_serve_until_stopped (&stop, path);
}
