/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <dovrik.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>

static gboolean
hello (DovrikRequest *request, gpointer user_data)
{
  (void) user_data;
  return dovrik_request_respond (request, 200, "text/plain", "Hello from libdovrik\n", -1, NULL);
}

static gboolean
stop (gpointer loop)
{
  g_main_loop_quit (loop);
  /* Keeping the source installed means a second signal during shutdown is still caught by GLib
     instead of killing the process before the release in main. */
  return G_SOURCE_CONTINUE;
}

int
main (int argc, char **argv)
{
  const char *socket_file = argc > 1 ? argv[1] : "/run/minimal/minimal.sock";
  GError *error = NULL;
  DovrikCtx *ctx = dovrik_create (socket_file, NULL, NULL, 4, &error);
  if (ctx == NULL)
    {
      /* The context can be NULL with no error set, so the message needs a fallback. */
      fprintf (stderr, "%s\n", error != NULL ? error->message : "bad socket path");
      return 1;
    }
  if (!dovrik_add_path (ctx, "/hello", hello, NULL, &error))
    {
      fprintf (stderr, "%s\n", error->message);
      dovrik_release (ctx);
      return 1;
    }

  GMainLoop *loop = g_main_loop_new (NULL, FALSE);
  /* GLib dispatches stop from the running loop, not inside the signal handler, where
     g_main_loop_quit must not be called. */
  g_unix_signal_add (SIGINT, stop, loop);
  g_unix_signal_add (SIGTERM, stop, loop);
  g_main_loop_run (loop);

  g_main_loop_unref (loop);
  dovrik_release (ctx);
  return 0;
}
