/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small service run as a fresh process by the tests, for what only a
 * process's first dovrik_create shows: which signal dispositions survive
 * libfcgi's initialisation.
 *
 *   dovrik_child term-default SOCKET   SIGTERM left at its default
 *   dovrik_child own-handlers SOCKET   own SIGTERM (exit 42) and SIGUSR1
 *                                      (prints "usr1") handlers
 *   dovrik_child sigpipe SOCKET        SIGPIPE set to its default first; serves
 *                                      /write, which writes until the peer is
 *                                      gone and prints the outcome, then exits
 *
 * Each prints "ready" once it serves, and gives up after 20 s (exit 3).
 */
#include <dovrik.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> g_done{false};

void
on_term (int)
{
  _exit (42);
}

void
on_usr1 (int)
{
  const char msg[] = "usr1\n";
  ssize_t ignored = write (STDOUT_FILENO, msg, sizeof msg - 1);
  (void) ignored;
}

bool
handler_is (int sig, void (*fn) (int))
{
  struct sigaction sa;
  sigaction (sig, nullptr, &sa);
  return sa.sa_handler == fn;
}

gboolean
write_until_gone (DovrikRequest *request, gpointer)
{
  static char chunk[8192];
  memset (chunk, 'w', sizeof chunk);
  GError *error = nullptr;
  gssize r = 0;
  /* Bounded: a peer that is gone fails the write within a few records. */
  for (int i = 0; i < 100000 && r >= 0; i++)
    r = dovrik_write_response (request, chunk, sizeof chunk, &error);
  if (r < 0 && error)
    printf ("result %zd %d %s\n", r, error->code, error->message);
  else
    printf ("result %zd none\n", r);
  fflush (stdout);
  g_clear_error (&error);
  g_done = true;
  g_main_context_wakeup (nullptr);
  return TRUE;
}

void
say (const char *line)
{
  printf ("%s\n", line);
  fflush (stdout);
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc != 3)
    return 2;
  std::string mode = argv[1];

  if (mode == "term-default")
    {
      signal (SIGTERM, SIG_DFL);
      signal (SIGUSR1, SIG_DFL);
    }
  else if (mode == "own-handlers")
    {
      signal (SIGTERM, on_term);
      signal (SIGUSR1, on_usr1);
    }
  else if (mode == "sigpipe")
    signal (SIGPIPE, SIG_DFL);
  else
    return 2;

  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create (argv[2], nullptr, nullptr, 2, &error);
  if (!ctx)
    {
      printf ("create failed: %s\n", error ? error->message : "?");
      return 1;
    }

  if (mode == "term-default" && !handler_is (SIGTERM, SIG_DFL))
    say ("SIGTERM disposition changed");
  if (mode == "own-handlers" && (!handler_is (SIGTERM, on_term) || !handler_is (SIGUSR1, on_usr1)))
    say ("own handler replaced");
  if (mode == "sigpipe")
    dovrik_add_path (ctx, "/write", write_until_gone, nullptr, nullptr);

  say ("ready");
  gint64 deadline = g_get_monotonic_time () + 20 * G_USEC_PER_SEC;
  g_timeout_add_seconds (1, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!g_done && g_get_monotonic_time () < deadline)
    g_main_context_iteration (nullptr, TRUE);
  dovrik_release (ctx);
  return g_done ? 0 : 3;
}
