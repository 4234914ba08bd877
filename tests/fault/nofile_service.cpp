/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A service whose descriptor limit sits just above what it has open, for
 * the descriptor-exhaustion tests.  It runs as its own process because the
 * limit is process-wide and the test process must keep working.
 *
 *   nofile_service SOCKET HEADROOM [limit-first]
 *
 * Serves "/hi" with "hi".  Prints "ready LIMIT" once it serves, then on
 * each SIGUSR2 "warnings N" (warnings logged so far), and on SIGTERM
 * releases the context, prints "done N" and exits 0.  Printing needs no
 * new descriptor, so it works while the limit is reached.
 *
 * By default the limit is set once the context serves, leaving room for
 * HEADROOM connections.  With "limit-first" it is set before the context
 * is made, so that exactly HEADROOM descriptors are free for dovrik_create
 * and everything after it; a creation that fails prints "refused CODE
 * MESSAGE" (or "refused without an error") and exits 0.
 */
#include <dovrik.h>
#include <glib-unix.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service_fixture.h"

namespace {

std::atomic<unsigned long> warnings{0};

void
count_warning (const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
  warnings.fetch_add (1, std::memory_order_relaxed);
}

gboolean
serve_hi (DovrikRequest *request, gpointer)
{
  static const char out[] = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nhi";
  return dovrik_write_response (request, out, sizeof out - 1, nullptr) > 0;
}

gboolean
report (gpointer)
{
  std::printf ("warnings %lu\n", warnings.load ());
  std::fflush (stdout);
  return G_SOURCE_CONTINUE;
}

gboolean
quit (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_REMOVE;
}

// Sets the limit HEADROOM above what is open; returns it, or 0 on failure.
unsigned long
limit_descriptors (int headroom)
{
  rlimit lim{};
  getrlimit (RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t> (fcgitest::open_fd_count () + headroom);
  if (setrlimit (RLIMIT_NOFILE, &lim) != 0)
    {
      std::perror ("setrlimit");
      return 0;
    }
  return static_cast<unsigned long> (lim.rlim_cur);
}

// Gives the process its descriptors back before it exits: LeakSanitizer,
// in the sanitizer builds, reads /proc at exit and needs one to do so.
void
restore_descriptors ()
{
  rlimit lim{};
  getrlimit (RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit (RLIMIT_NOFILE, &lim);
}

} // namespace

int
main (int argc, char **argv)
{
  const bool limit_first = argc == 4 && std::strcmp (argv[3], "limit-first") == 0;
  if (argc != 3 && !limit_first)
    {
      std::fprintf (stderr, "usage: %s SOCKET HEADROOM [limit-first]\n", argv[0]);
      return 2;
    }
  const int headroom = std::atoi (argv[2]);
  g_log_set_handler (nullptr, static_cast<GLogLevelFlags> (G_LOG_LEVEL_WARNING),
                     count_warning, nullptr);

  // The main loop and the signal sources open descriptors of GLib's own;
  // they are made before any limit is counted.
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  g_unix_signal_add (SIGUSR2, report, nullptr);
  g_unix_signal_add (SIGTERM, quit, loop);

  unsigned long limit = 0;
  if (limit_first)
    {
      fcgitest::fill_fd_holes ();
      if ((limit = limit_descriptors (headroom)) == 0)
        return 1;
    }

  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create (argv[1], nullptr, nullptr, 4, &error);
  if (ctx == nullptr && limit_first)
    {
      if (error == nullptr)
        std::printf ("refused without an error\n");
      else
        std::printf ("refused %d %s\n", error->code, error->message);
      std::fflush (stdout);
      g_clear_error (&error);
      restore_descriptors ();
      return 0;
    }
  if (ctx == nullptr)
    {
      std::fprintf (stderr, "dovrik_create: %s\n", error->message);
      return 1;
    }
  dovrik_add_path (ctx, "/hi", serve_hi, nullptr, nullptr);

  // Everything the service needs is open by now; the limit leaves room for
  // HEADROOM connections and no more.
  if (!limit_first && (limit = limit_descriptors (headroom)) == 0)
    return 1;
  std::printf ("ready %lu\n", limit);
  std::fflush (stdout);

  g_main_loop_run (loop);
  dovrik_release (ctx);
  g_main_loop_unref (loop);
  std::printf ("done %lu\n", warnings.load ());
  std::fflush (stdout);
  restore_descriptors ();
  return 0;
}
