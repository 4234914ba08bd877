/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What the benchmark servers share: their command line
 * (--socket PATH [--threads N]), and for the two that serve on threads of
 * their own, how they stop: SIGTERM or SIGINT, taken by the main thread
 * alone, removes the socket and exits. */
#ifndef DOVRIK_BENCH_SERVER_H
#define DOVRIK_BENCH_SERVER_H

#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static inline void
bench_usage (const char *argv0)
{
  fprintf (stderr, "usage: %s --socket PATH [--threads N]\n", argv0);
  exit (2);
}

/* Reads --socket and --threads; *threads keeps its default when not given.
 * Anything else, or no socket, ends the program with the usage line; what
 * a thread count may be is each server's own check. */
static inline void
bench_server_options (int argc, char **argv, const char **path, int *threads)
{
  static const struct option longopts[] = {
    { "socket", required_argument, NULL, 's' },
    { "threads", required_argument, NULL, 't' },
    { NULL, 0, NULL, 0 },
  };
  int ch;

  while ((ch = getopt_long (argc, argv, "s:t:", longopts, NULL)) != -1) {
    if (ch == 's')
      *path = optarg;
    else if (ch == 't')
      *threads = atoi (optarg);
    else
      bench_usage (argv[0]);
  }
  if (!*path || optind != argc)
    bench_usage (argv[0]);
}

/* Blocks the stop signals in the calling thread, and so in every thread it
 * starts afterwards: only the main thread takes them, so that no worker is
 * interrupted half-way through an answer.  Call it before starting any. */
static inline void
bench_block_stop_signals (sigset_t *stop)
{
  sigemptyset (stop);
  sigaddset (stop, SIGTERM);
  sigaddset (stop, SIGINT);
  pthread_sigmask (SIG_BLOCK, stop, NULL);
}

/* Says "ready", which the benchmark driver waits for, then waits for a stop
 * signal, removes the socket and exits at once, leaving the workers where
 * they are. */
static inline void
bench_serve_until_stopped (const sigset_t *stop, const char *path)
{
  int sig;

  printf ("ready\n");
  fflush (stdout);
  sigwait (stop, &sig);
  unlink (path);
  _exit (0);
}

#endif
