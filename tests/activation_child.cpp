/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small service run as a fresh process by the socket-activation tests,
 * since whether a socket was passed is a property of the process.
 *
 *   activation_child SOCKET [--user U] [--group G] [--rounds N] [--twice]
 *
 * Each round creates a context on SOCKET, prints
 *   "ready ROUND fd3=nonblock:N,cloexec:N"   (or "fd3=closed")
 * serves until one request for /hello has been answered with
 *   "round ROUND pid PID\n"
 * releases the context and prints "released ROUND fd3=open|closed".  With
 * --twice the first round also tries a second context on the same path
 * while the first lives, and prints "second ok" or "second error CODE MSG".
 * A failed create prints "error CODE MESSAGE" and exits 1.  Gives up after
 * 20 s per round (exit 3).
 */
#include <dovrik.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> g_served{false};
int g_round = 0;

gboolean
hello (DovrikRequest *request, gpointer)
{
  gchar *page = g_strdup_printf ("Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n"
                                 "round %d pid %d\n",
                                 g_round, (int) getpid ());
  dovrik_write_response (request, page, -1, nullptr);
  g_free (page);
  g_served = true;
  g_main_context_wakeup (nullptr);
  return TRUE;
}

std::string
fd3_state ()
{
  int fd_flags = fcntl (3, F_GETFD);
  if (fd_flags < 0)
    return "closed";
  int fl_flags = fcntl (3, F_GETFL);
  return "nonblock:" + std::to_string ((fl_flags & O_NONBLOCK) != 0) + ",cloexec:"
         + std::to_string ((fd_flags & FD_CLOEXEC) != 0);
}

void
say (const std::string &line)
{
  printf ("%s\n", line.c_str ());
  fflush (stdout);
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc < 2)
    return 2;
  const char *socket_file = argv[1];
  const char *user = nullptr;
  const char *group = nullptr;
  int rounds = 1;
  bool twice = false;
  for (int i = 2; i < argc; i++)
    {
      std::string a = argv[i];
      if (a == "--user" && i + 1 < argc)
        user = argv[++i];
      else if (a == "--group" && i + 1 < argc)
        group = argv[++i];
      else if (a == "--rounds" && i + 1 < argc)
        rounds = atoi (argv[++i]);
      else if (a == "--twice")
        twice = true;
      else
        return 2;
    }

  for (g_round = 1; g_round <= rounds; g_round++)
    {
      GError *error = nullptr;
      DovrikCtx *ctx = dovrik_create (socket_file, user, group, 2, &error);
      if (!ctx)
        {
          say ("error " + std::to_string (error ? error->code : -1) + " "
               + (error ? error->message : "?"));
          g_clear_error (&error);
          return 1;
        }
      if (twice && g_round == 1)
        {
          DovrikCtx *second = dovrik_create (socket_file, user, group, 2, &error);
          if (second)
            say ("second ok");
          else
            say ("second error " + std::to_string (error ? error->code : -1) + " "
                 + (error ? error->message : "?"));
          g_clear_error (&error);
          dovrik_release (second);
        }
      dovrik_add_path (ctx, "/hello", hello, nullptr, nullptr);
      // The backlog the context reports: a passed socket's own.
      say ("ready " + std::to_string (g_round) + " fd3=" + fd3_state () + " backlog="
           + std::to_string (dovrik_get_limit (ctx, DOVRIK_LIMIT_BACKLOG)));

      g_served = false;
      gint64 deadline = g_get_monotonic_time () + 20 * G_USEC_PER_SEC;
      guint tick = g_timeout_add (100, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                  nullptr);
      while (!g_served && g_get_monotonic_time () < deadline)
        g_main_context_iteration (nullptr, TRUE);
      g_source_remove (tick);
      dovrik_release (ctx);
      if (!g_served)
        return 3;
      say ("released " + std::to_string (g_round) + " fd3="
           + (fcntl (3, F_GETFD) < 0 ? "closed" : "open"));
    }
  return 0;
}
