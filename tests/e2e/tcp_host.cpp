/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* One service "host" of the tests of several machines: a context on a TCP
 * address that serves only the peers on its allowed list.
 *
 *   tcp_host --name alpha --address 10.213.7.2:9000 --allow 10.213.7.1 \
 *            [--allow NETWORK ...] [--threads 8]
 *
 *   /          "host alpha\n": which host answered, for a balancer's test
 *   /echo      the request body back, with its Content-Type
 *   /status    the library's counters and limits (?json for JSON)
 *
 * With no --allow the library's own default applies (loopback peers only).
 * Once it listens it prints "Serving alpha on ADDRESS" (the address as the
 * context reports it, so that port 0 shows the port it got); SIGTERM or
 * SIGINT releases the context and exits 0.
 */
#include <dovrik.h>
#include <glib-unix.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr gint kEchoChunk = 16384;

gboolean
put (DovrikRequest *request, const std::string &text)
{
  return dovrik_write_response (request, text.data (), static_cast<gint> (text.size ()), nullptr) >= 0;
}

gboolean
serve_name (DovrikRequest *request, gpointer user_data)
{
  const auto *name = static_cast<const gchar *> (user_data);
  put (request, std::string ("Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nhost ") + name + "\n");
  return TRUE;
}

gboolean
serve_echo (DovrikRequest *request, gpointer)
{
  std::string body;
  char chunk[kEchoChunk];
  gssize n;
  do
    {
      n = dovrik_read_request_body (request, chunk, kEchoChunk);
      if (n > 0)
        body.append (chunk, static_cast<std::size_t> (n));
    }
  while (n == kEchoChunk);
  // A body cut short is not echoed as if it were whole.
  if (n < 0)
    return FALSE;
  const char *type = request->content_type != nullptr && *request->content_type ? request->content_type
                                                                                  : "application/octet-stream";
  put (request, "Status: 200 OK\r\nContent-Type: " + std::string (type) + "\r\nContent-Length: "
                  + std::to_string (body.size ()) + "\r\n\r\n" + body);
  return TRUE;
}

gboolean
quit_on_signal (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int
main (int argc, char **argv)
{
  gchar *name = nullptr;
  gchar *address = nullptr;
  gchar **allowed = nullptr;
  gint threads = 8;
  GOptionEntry entries[] = {
    { "name", 'n', 0, G_OPTION_ARG_STRING, &name, "Host name to answer / with (required)", "NAME" },
    { "address", 'a', 0, G_OPTION_ARG_STRING, &address, "TCP address to listen on (required)", "HOST:PORT" },
    { "allow", 'A', 0, G_OPTION_ARG_STRING_ARRAY, &allowed, "Peer address or network allowed to connect",
      "ADDRESS[/BITS]" },
    { "threads", 't', 0, G_OPTION_ARG_INT, &threads, "Most requests served at once (default 8)", "N" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr }
  };
  GError *error = nullptr;
  GOptionContext *options = g_option_context_new ("- a FastCGI host over TCP for the tests");
  g_option_context_add_main_entries (options, entries, nullptr);
  const gboolean parsed = g_option_context_parse (options, &argc, &argv, &error);
  g_option_context_free (options);
  if (!parsed || name == nullptr || address == nullptr)
    {
      fprintf (stderr, "tcp_host: %s\n", error != nullptr ? error->message : "--name and --address are required");
      g_clear_error (&error);
      return 2;
    }

  DovrikCtx *ctx = dovrik_create_for_address (address, allowed, threads, &error);
  if (ctx == nullptr)
    {
      fprintf (stderr, "tcp_host: cannot serve on %s: %s\n", address,
               error != nullptr ? error->message : "invalid arguments");
      g_clear_error (&error);
      return EXIT_FAILURE;
    }

  int status = EXIT_SUCCESS;
  if (!dovrik_add_path (ctx, "/", serve_name, name, &error) || !dovrik_add_path (ctx, "/echo", serve_echo, nullptr, &error)
      || !dovrik_add_status_path (ctx, "/status", &error))
    {
      fprintf (stderr, "tcp_host: %s\n", error->message);
      g_clear_error (&error);
      status = EXIT_FAILURE;
    }
  else
    {
      // Quit from a signal source, so that the release below runs on this
      // thread once the loop has stopped.
      GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
      g_unix_signal_add (SIGINT, quit_on_signal, loop);
      g_unix_signal_add (SIGTERM, quit_on_signal, loop);
      gchar *listening = dovrik_get_address (ctx);
      printf ("Serving %s on %s\n", name, listening);
      fflush (stdout);
      g_free (listening);
      g_main_loop_run (loop);
      g_main_loop_unref (loop);
    }

  dovrik_release (ctx);
  g_free (name);
  g_free (address);
  g_strfreev (allowed);
  return status;
}
