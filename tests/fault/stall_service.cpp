/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A service stopped the way systemd stops one, for the hostile-peer tests:
 * SIGTERM quits its main loop and it releases its context.
 *
 *   stall_service SOCKET [LIMIT=VALUE]...
 *
 * Serves "/hi" with "hi", and "/body", which reads the whole body and
 * answers with the number of bytes, or "cut" when the read failed.  Prints
 * "ready" once it serves, "body" when a /body callback starts, "read N"
 * with the last read's result when it ends, and on SIGTERM "term", then
 * releases the context, prints "done" and exits 0.  Gives up after 180 s
 * (exit 3), so it never outlives a test that lost track of it.
 *
 * Each LIMIT=VALUE (head-timeout-ms, io-timeout-ms, body-min-rate,
 * body-buffer) sets that limit of its context before it serves, so that a
 * test of a stuck body can choose the rule that cuts it, and who waits on
 * it, and need not wait out the defaults.
 */
#include <dovrik.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void
say (const std::string &line)
{
  std::printf ("%s\n", line.c_str ());
  std::fflush (stdout);
}

gboolean
reply (DovrikRequest *request, const std::string &body)
{
  std::string out = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
  dovrik_write_response (request, out.data (), static_cast<gint> (out.size ()), nullptr);
  return TRUE;
}

gboolean
serve_hi (DovrikRequest *request, gpointer)
{
  return reply (request, "hi");
}

gboolean
serve_body (DovrikRequest *request, gpointer)
{
  say ("body");
  char buffer[4096];
  gssize n, total = 0;
  while ((n = dovrik_read_request_body (request, buffer, sizeof buffer)) > 0)
    total += n;
  say ("read " + std::to_string (n));
  return reply (request, n < 0 ? "cut" : std::to_string (total));
}

/* Sets the limit @setting names ("io-timeout-ms=2000"); FALSE, having said
 * why, when it names none or its value is refused. */
bool
set_limit (DovrikCtx *ctx, const char *setting)
{
  static const struct {
    const char *name;
    DovrikLimit limit;
  } limits[] = {
    {"head-timeout-ms", DOVRIK_LIMIT_HEAD_TIMEOUT_MS},
    {"io-timeout-ms", DOVRIK_LIMIT_IO_TIMEOUT_MS},
    {"body-min-rate", DOVRIK_LIMIT_BODY_MIN_RATE},
    {"body-buffer", DOVRIK_LIMIT_BODY_BUFFER},
  };
  const char *eq = std::strchr (setting, '=');
  for (const auto &l : limits)
    if (eq != nullptr && std::string (setting, eq) == l.name)
      {
        gchar *end = nullptr;
        const gint64 value = g_ascii_strtoll (eq + 1, &end, 10);
        GError *error = nullptr;
        if (end == eq + 1 || *end != '\0')
          break;
        if (!dovrik_set_limit (ctx, l.limit, value, &error))
          {
            std::fprintf (stderr, "stall_service: %s\n", error->message);
            g_error_free (error);
            return false;
          }
        return true;
      }
  std::fprintf (stderr, "stall_service: not a limit setting: %s\n", setting);
  return false;
}

gboolean
quit (gpointer loop)
{
  say ("term");
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_REMOVE;
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc < 2)
    {
      std::fprintf (stderr, "usage: %s SOCKET [LIMIT=VALUE]...\n", argv[0]);
      return 2;
    }
  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create (argv[1], nullptr, nullptr, 4, &error);
  if (ctx == nullptr)
    {
      std::fprintf (stderr, "dovrik_create: %s\n", error->message);
      return 1;
    }
  for (int i = 2; i < argc; i++)
    if (!set_limit (ctx, argv[i]))
      {
        dovrik_release (ctx);
        return 2;
      }
  dovrik_add_path (ctx, "/hi", serve_hi, nullptr, nullptr);
  dovrik_add_path (ctx, "/body", serve_body, nullptr, nullptr);

  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  g_unix_signal_add (SIGTERM, quit, loop);
  g_timeout_add_seconds (180, [] (gpointer) -> gboolean {
      std::fprintf (stderr, "stall_service: gave up after 180 s\n");
      _exit (3);
    }, nullptr);
  say ("ready");
  g_main_loop_run (loop);
  dovrik_release (ctx);
  g_main_loop_unref (loop);
  say ("done");
  return 0;
}
