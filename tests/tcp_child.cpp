/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small service run as a fresh process by the TCP tests whose sockets
 * systemd would pass, since whether a socket was passed is a property of
 * the process.
 *
 *   tcp_child ADDRESS [--rounds N] [--allow ENTRY]...
 *
 * Each round creates a context with dovrik_create_for_address (ADDRESS),
 * prints "ready ROUND ADDRESS backlog=N" (what dovrik_get_address says and
 * the backlog the context reports), serves until one request for /hello
 * has been answered with "round ROUND pid PID\n", releases the context and
 * prints "released ROUND".  A failed create prints "error CODE MESSAGE" and
 * exits 1.  Gives up after 20 s per round (exit 3).
 */
#include <dovrik.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
  const char *address = argv[1];
  int rounds = 1;
  std::vector<const gchar *> allowed;
  for (int i = 2; i < argc; i++)
    {
      std::string a = argv[i];
      if (a == "--rounds" && i + 1 < argc)
        rounds = atoi (argv[++i]);
      else if (a == "--allow" && i + 1 < argc)
        allowed.push_back (argv[++i]);
      else
        return 2;
    }
  allowed.push_back (nullptr);

  for (g_round = 1; g_round <= rounds; g_round++)
    {
      GError *error = nullptr;
      DovrikCtx *ctx = dovrik_create_for_address (address, allowed.data (), 2, &error);
      if (!ctx)
        {
          say ("error " + std::to_string (error ? error->code : -1) + " "
               + (error ? error->message : "?"));
          g_clear_error (&error);
          return 1;
        }
      dovrik_add_path (ctx, "/hello", hello, nullptr, nullptr);
      gchar *where = dovrik_get_address (ctx);
      say ("ready " + std::to_string (g_round) + " " + where + " backlog="
           + std::to_string (dovrik_get_limit (ctx, DOVRIK_LIMIT_BACKLOG)));
      g_free (where);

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
      say ("released " + std::to_string (g_round));
    }
  return 0;
}
