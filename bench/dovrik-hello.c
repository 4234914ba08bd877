/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* dovrik-hello: the libdovrik service that benchmarks measure, answering
 * what baseline-threaded answers.
 *
 *   dovrik-hello --socket PATH [--threads N]     (N: max_threads, -1 for no limit)
 *
 * Paths: /hello (fixed answer), /upload (reads the body in 64 KiB pieces
 * and answers its length), /sleep (10 ms in the callback, then /hello's
 * answer), /status (the library's counters and limits, which benchmarks
 * read over FastCGI like any request).  SIGTERM or SIGINT releases the
 * context and exits.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <glib.h>
#include <glib-unix.h>

#include "dovrik.h"
#include "bench-responses.h"
#include "bench-server.h"

static gboolean
hello_cb (DovrikRequest *request, gpointer user_data)
{
  (void) user_data;
  return dovrik_write_response (request, BENCH_HELLO_RESPONSE,
                                (gint) sizeof BENCH_HELLO_RESPONSE - 1, NULL) >= 0;
}

static gboolean
upload_cb (DovrikRequest *request, gpointer user_data)
{
  gchar piece[BENCH_BODY_PIECE];
  guint64 total = 0;
  gssize n;
  gchar *answer;
  gboolean ok;

  (void) user_data;
  do {
    n = dovrik_read_request_body (request, piece, (gint) sizeof piece);
    if (n > 0)
      total += (guint64) n;
  } while (n == (gssize) sizeof piece);
  answer = g_strdup_printf (BENCH_UPLOAD_HEAD "%" G_GUINT64_FORMAT "\n", total);
  ok = dovrik_write_response (request, answer, -1, NULL) >= 0;
  g_free (answer);
  return ok;
}

static gboolean
sleep_cb (DovrikRequest *request, gpointer user_data)
{
  g_usleep (BENCH_SLEEP_US);
  return hello_cb (request, user_data);
}

static gboolean
quit_cb (gpointer loop)
{
  g_main_loop_quit (loop);
  return G_SOURCE_REMOVE;
}

int
main (int argc, char **argv)
{
  const char *path = NULL;
  int threads = 8;
  GError *error = NULL;
  DovrikCtx *ctx;
  GMainLoop *loop;

  bench_server_options (argc, argv, &path, &threads);
  if (threads == 0 || threads < -1)
    bench_usage (argv[0]);

  ctx = dovrik_create (path, NULL, NULL, threads, &error);
  if (!ctx) {
    fprintf (stderr, "dovrik_create: %s\n", error ? error->message : "failed");
    g_clear_error (&error);
    return 1;
  }
  if (!dovrik_add_path (ctx, "/hello", hello_cb, NULL, &error) ||
      !dovrik_add_path (ctx, "/upload", upload_cb, NULL, &error) ||
      !dovrik_add_path (ctx, "/sleep", sleep_cb, NULL, &error) ||
      !dovrik_add_status_path (ctx, "/status", &error)) {
    fprintf (stderr, "dovrik_add_path: %s\n", error ? error->message : "failed");
    g_clear_error (&error);
    dovrik_release (ctx);
    return 1;
  }

  loop = g_main_loop_new (NULL, FALSE);
  g_unix_signal_add (SIGTERM, quit_cb, loop);
  g_unix_signal_add (SIGINT, quit_cb, loop);
  printf ("ready\n");
  fflush (stdout);
  g_main_loop_run (loop);

  dovrik_release (ctx);
  g_main_loop_unref (loop);
  return 0;
}
