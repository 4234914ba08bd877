/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* whoami: a libdovrik service over TCP that says which host answered, for
 * trying a balancer in front of several hosts.
 *
 *   /          "host NAME\n" (NAME: --name, or the host's name)
 *   --status PATH   the library's counters and limits (?json for JSON);
 *                   keep it private in the web server
 *
 * It serves only the peers its --allow entries list (addresses or
 * networks, IPv4 or IPv6; none: loopback peers only).  FastCGI carries no
 * authentication and no encryption: keep the hosts and the web server on a
 * private network or a tunnel between them.
 *
 *   ./whoami --listen 10.0.0.2:9000 --allow 10.0.0.1
 *
 * Once it listens it prints "Serving NAME on ADDRESS", the address as the
 * library reports it (port 0 shows the port it got).
 */
#include <dovrik.h>
#include <glib-unix.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static gboolean
serve_name (DovrikRequest *request, gpointer user_data)
{
  gchar *page = g_strdup_printf ("Status: 200 OK\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "\r\n"
                                 "host %s\n",
                                 (const gchar *) user_data);
  /* A failed write means the web server has gone: nothing more to do. */
  dovrik_write_response (request, page, -1, NULL);
  g_free (page);
  return TRUE;
}

static gboolean
quit_on_signal (gpointer loop)
{
  g_main_loop_quit (loop);
  return G_SOURCE_CONTINUE;
}

int
main (int argc, char **argv)
{
  gchar *name = NULL;
  gchar *address = NULL;
  gchar **allowed = NULL;
  gchar *status_path = NULL;
  gint threads = 8;
  GOptionEntry entries[] = {
    { "listen", 'l', 0, G_OPTION_ARG_STRING, &address,
      "TCP address to listen on (required)", "HOST:PORT" },
    { "allow", 'a', 0, G_OPTION_ARG_STRING_ARRAY, &allowed,
      "A peer allowed to connect, again for more (default: loopback only)",
      "ADDRESS[/BITS]" },
    { "name", 'n', 0, G_OPTION_ARG_STRING, &name,
      "Name to answer with (default: the host's name)", "NAME" },
    { "threads", 't', 0, G_OPTION_ARG_INT, &threads,
      "Most requests served at once (-1: no limit; default 8)", "N" },
    { "status", 0, 0, G_OPTION_ARG_STRING, &status_path,
      "Serve the counters and limits at this path (not served unless given)",
      "PATH" },
    { NULL, 0, 0, 0, NULL, NULL, NULL }
  };
  GOptionContext *options;
  GError *error = NULL;
  GMainLoop *loop;
  DovrikCtx *ctx;
  gchar *listening;
  int status = EXIT_SUCCESS;

  options = g_option_context_new ("- say which host answered, over FastCGI on TCP");
  g_option_context_add_main_entries (options, entries, NULL);
  if (!g_option_context_parse (options, &argc, &argv, &error))
    {
      fprintf (stderr, "%s: %s\n", g_get_prgname (), error->message);
      g_clear_error (&error);
      g_option_context_free (options);
      return 2;
    }
  g_option_context_free (options);
  if (address == NULL || *address == '\0')
    {
      fprintf (stderr, "%s: --listen HOST:PORT is required (see --help)\n",
               g_get_prgname ());
      return 2;
    }
  if (name == NULL)
    name = g_strdup (g_get_host_name ());

  ctx = dovrik_create_for_address (address, (const gchar *const *) allowed,
                                   threads, &error);
  if (ctx == NULL)
    {
      fprintf (stderr, "%s: cannot serve on %s: %s\n", g_get_prgname (),
               address, error != NULL ? error->message : "invalid arguments");
      g_clear_error (&error);
      status = EXIT_FAILURE;
    }
  else if (!dovrik_add_path (ctx, "/", serve_name, name, &error)
           || (status_path != NULL
               && !dovrik_add_status_path (ctx, status_path, &error)))
    {
      fprintf (stderr, "%s: %s\n", g_get_prgname (), error->message);
      g_clear_error (&error);
      status = EXIT_FAILURE;
    }
  else
    {
      /* Quit the loop from a signal source rather than a signal handler,
       * so that the release below runs on this thread once the loop has
       * stopped. */
      loop = g_main_loop_new (NULL, FALSE);
      g_unix_signal_add (SIGINT, quit_on_signal, loop);
      g_unix_signal_add (SIGTERM, quit_on_signal, loop);
      listening = dovrik_get_address (ctx);
      printf ("Serving %s on %s\n", name, listening);
      fflush (stdout);
      g_free (listening);
      g_main_loop_run (loop);
      g_main_loop_unref (loop);
    }

  /* Waits for running requests, then closes the listener. */
  dovrik_release (ctx);
  g_free (name);
  g_free (address);
  g_free (status_path);
  g_strfreev (allowed);
  return status;
}
