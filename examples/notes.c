/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small notes service: POST /notes keeps a note, GET /notes lists them,
 * GET and DELETE /notes/ID read and remove one, GET /later answers after
 * a pause without holding a worker, /status is the library's status page,
 * and every other path gets the service's own 404.
 *
 *   notes SOCKET
 */
#include <dovrik.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>

#define MAX_NOTE 4096

/* Callbacks run on the pool's threads at once: the notes are shared. */
static GMutex lock;
static GHashTable *notes; /* id (as a pointer) -> GBytes */
static guint next_id = 1;

static gboolean
text (DovrikRequest *request, guint status, const char *body)
{
  return dovrik_request_respond (request, status, "text/plain; charset=utf-8", body, -1, NULL);
}

static gboolean
is (DovrikRequest *request, const char *method)
{
  return g_strcmp0 (request->method, method) == 0;
}

/* /notes: POST keeps the body as a new note, GET lists the ids. */
static gboolean
all_notes (DovrikRequest *request, gpointer user_data)
{
  (void) user_data;
  if (is (request, "POST"))
    {
      GError *error = NULL;
      GBytes *body = dovrik_request_read_body_bytes (request, MAX_NOTE, &error);
      if (body == NULL)
        {
          g_error_free (error);
          return text (request, 413, "a note has at most 4096 bytes\n");
        }
      g_mutex_lock (&lock);
      guint id = next_id++;
      g_hash_table_insert (notes, GUINT_TO_POINTER (id), body);
      g_mutex_unlock (&lock);
      char answer[16];
      g_snprintf (answer, sizeof answer, "%u\n", id);
      return text (request, 201, answer);
    }
  if (!is (request, "GET"))
    return text (request, 405, "GET or POST\n");
  GString *list = g_string_new (NULL);
  g_mutex_lock (&lock);
  for (guint id = 1; id < next_id; id++)
    if (g_hash_table_contains (notes, GUINT_TO_POINTER (id)))
      g_string_append_printf (list, "%u\n", id);
  g_mutex_unlock (&lock);
  gboolean ok = dovrik_request_respond (request, 200, "text/plain", list->str, list->len, NULL);
  g_string_free (list, TRUE);
  return ok;
}

/* /notes/ID: what follows the prefix names the note. */
static gboolean
one_note (DovrikRequest *request, gpointer user_data)
{
  (void) user_data;
  const char *rest = dovrik_request_get_path_rest (request);
  char *end = NULL;
  guint64 id = g_ascii_strtoull (rest, &end, 10);
  if (*rest == '\0' || *end != '\0' || id == 0 || id > G_MAXUINT)
    return text (request, 404, "no such note\n");
  gpointer key = GUINT_TO_POINTER ((guint) id);
  g_mutex_lock (&lock);
  GBytes *note = g_hash_table_lookup (notes, key);
  if (note != NULL)
    g_bytes_ref (note);
  if (note != NULL && is (request, "DELETE"))
    g_hash_table_remove (notes, key);
  g_mutex_unlock (&lock);
  if (note == NULL)
    return text (request, 404, "no such note\n");
  gboolean ok = is (request, "DELETE")
                    ? dovrik_request_respond (request, 204, NULL, NULL, 0, NULL)
                    : dovrik_request_respond (request, 200, "text/plain",
                                              g_bytes_get_data (note, NULL),
                                              g_bytes_get_size (note), NULL);
  g_bytes_unref (note);
  return ok;
}

/* /later: answered from the main loop, as if another service had been
 * asked; the worker is free meanwhile. */
static gboolean
answer_later (gpointer request)
{
  text (request, 200, "answered later\n");
  dovrik_request_finish (request);
  return G_SOURCE_REMOVE;
}

static gboolean
later (DovrikRequest *request, gpointer user_data)
{
  (void) user_data;
  if (!dovrik_request_defer (request))
    return text (request, 503, "too busy\n");
  g_timeout_add (100, answer_later, request);
  return TRUE;
}

/* Every other path: the service's own 404, not the library's 400 page. */
static gboolean
not_found (DovrikRequest *request, gpointer user_data)
{
  (void) user_data;
  return text (request, 404, "no such page\n");
}

static gboolean
stop (gpointer loop)
{
  g_main_loop_quit (loop);
  return G_SOURCE_CONTINUE;
}

int
main (int argc, char **argv)
{
  if (argc != 2)
    {
      fprintf (stderr, "usage: notes SOCKET\n");
      return 2;
    }
  GError *error = NULL;
  DovrikCtx *ctx = dovrik_create (argv[1], NULL, NULL, 4, &error);
  if (ctx == NULL)
    {
      fprintf (stderr, "%s\n", error != NULL ? error->message : "bad socket path");
      return 1;
    }
  notes = g_hash_table_new_full (NULL, NULL, NULL, (GDestroyNotify) g_bytes_unref);
  if (!dovrik_add_path (ctx, "/notes", all_notes, NULL, &error)
      || !dovrik_add_prefix (ctx, "/notes/", one_note, NULL, NULL, &error)
      || !dovrik_add_path (ctx, "/later", later, NULL, &error)
      || !dovrik_add_status_path (ctx, "/status", &error)
      || !dovrik_add_prefix (ctx, "/", not_found, NULL, NULL, &error))
    {
      fprintf (stderr, "%s\n", error->message);
      dovrik_release (ctx);
      return 1;
    }

  GMainLoop *loop = g_main_loop_new (NULL, FALSE);
  g_unix_signal_add (SIGINT, stop, loop);
  g_unix_signal_add (SIGTERM, stop, loop);
  g_main_loop_run (loop);

  g_main_loop_unref (loop);
  dovrik_release (ctx);
  g_hash_table_unref (notes);
  return 0;
}
