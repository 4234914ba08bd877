/* A service whose descriptor limit sits just above what it has open, for
 * the descriptor-exhaustion test.  It runs as its own process because the
 * limit is process-wide and the test process must keep working.
 *
 *   nofile_service SOCKET HEADROOM
 *
 * Serves "/hi" with "hi".  Prints "ready LIMIT" once it serves, then on
 * each SIGUSR2 "warnings N" (warnings logged so far), and on SIGTERM
 * releases the context, prints "done N" and exits 0.  Printing needs no
 * new descriptor, so it works while the limit is reached.
 */
#include <dovrik.h>
#include <glib-unix.h>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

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

int
open_fds ()
{
  DIR *d = opendir ("/proc/self/fd");
  if (d == nullptr)
    return -1;
  int n = 0;
  while (dirent *e = readdir (d))
    if (e->d_name[0] != '.')
      n++;
  closedir (d);
  return n - 1;
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc != 3)
    {
      std::fprintf (stderr, "usage: %s SOCKET HEADROOM\n", argv[0]);
      return 2;
    }
  g_log_set_handler (nullptr, static_cast<GLogLevelFlags> (G_LOG_LEVEL_WARNING),
                     count_warning, nullptr);

  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create (argv[1], nullptr, nullptr, 4, &error);
  if (ctx == nullptr)
    {
      std::fprintf (stderr, "dovrik_create: %s\n", error->message);
      return 1;
    }
  dovrik_add_path (ctx, "/hi", serve_hi, nullptr, nullptr);

  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  g_unix_signal_add (SIGUSR2, report, nullptr);
  g_unix_signal_add (SIGTERM, quit, loop);

  // Everything the service needs is open by now; the limit leaves room for
  // HEADROOM connections and no more.
  rlimit lim{};
  getrlimit (RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t> (open_fds () + std::atoi (argv[2]));
  if (setrlimit (RLIMIT_NOFILE, &lim) != 0)
    {
      std::perror ("setrlimit");
      return 1;
    }
  std::printf ("ready %lu\n", static_cast<unsigned long> (lim.rlim_cur));
  std::fflush (stdout);

  g_main_loop_run (loop);
  dovrik_release (ctx);
  g_main_loop_unref (loop);
  std::printf ("done %lu\n", warnings.load ());
  std::fflush (stdout);
  return 0;
}
