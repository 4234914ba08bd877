/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* hello: a small libdovrik service.
 *
 *   /hello?name=World   greets the (percent-decoded, HTML-escaped) name
 *   /echo               POST: sends the body back with its Content-Type
 *   /env                lists the CGI parameters the web server passed
 *   /later              answered 100 ms later from the main loop, holding
 *                       no worker meanwhile
 *   /events             a Server-Sent Events stream: one event every 100 ms
 *                       from the main loop, until the client leaves
 *   --status PATH       the library's counters and limits (?json for JSON);
 *                       keep it private in the web server
 *
 * Build it against an installed libdovrik:
 *   cc hello.c $(pkg-config --cflags --libs dovrik) -o hello
 * and run it with, for example:
 *   ./hello --socket /run/hello/hello.sock --threads 8
 * or, for web servers on other machines, over TCP:
 *   ./hello --listen 10.0.0.10:9000 --allow 10.0.0.5 --allow 10.0.1.0/24
 */
#include <dovrik.h>
#include <glib-unix.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

/* Write a NUL-terminated string.  A failed write means the web server has
 * gone: callers stop writing and still return TRUE, since returning FALSE
 * would only make the library try to write its 400 page to nobody. */
static gboolean
put (DovrikRequest *request, const gchar *text)
{
  return dovrik_write_response (request, text, -1, NULL) >= 0;
}

static gboolean
serve_hello (DovrikRequest *request, gpointer user_data)
{
  GHashTable *query = NULL;
  const gchar *name;
  gchar *escaped;
  gchar *page;

  (void) user_data;

  /* A malformed query string is the client's mistake: returning FALSE
   * lets the library answer with its 400 page. */
  if (!dovrik_read_request_query_parameters (request, &query))
    return FALSE;

  name = g_hash_table_lookup (query, "name");
  escaped = g_markup_escape_text (name != NULL ? name : "stranger", -1);
  page = g_strdup_printf ("Status: 200 OK\r\n"
                          "Content-Type: text/html; charset=utf-8\r\n"
                          "\r\n"
                          "<!DOCTYPE html>\n"
                          "<html><body><h1>Hello, %s!</h1></body></html>\n",
                          escaped);
  put (request, page);

  g_free (page);
  g_free (escaped);
  g_hash_table_unref (query);
  return TRUE;
}

#define ECHO_CHUNK (16 * 1024)

static gboolean
serve_echo (DovrikRequest *request, gpointer user_data)
{
  GByteArray *body;
  gchar *chunk;
  gchar *head;
  gssize n;

  (void) user_data;

  if (g_strcmp0 (request->method, "POST") != 0)
    {
      put (request, "Status: 405 Method Not Allowed\r\n"
                    "Allow: POST\r\n"
                    "Content-Type: text/plain\r\n"
                    "\r\n"
                    "POST a body to /echo\n");
      return TRUE;
    }

  /* Read the whole body first so that Content-Length can be sent; the
   * library has already refused anything declared above its body limit
   * (--max-body). */
  body = g_byte_array_sized_new ((guint) request->content_length);
  chunk = g_malloc (ECHO_CHUNK);
  do
    {
      n = dovrik_read_request_body (request, chunk, ECHO_CHUNK);
      if (n > 0)
        g_byte_array_append (body, (const guint8 *) chunk, (guint) n);
    }
  while (n == ECHO_CHUNK);
  g_free (chunk);

  /* -1: the upload was cut short (the client left, or the web server gave
   * up); echoing a part of it would pass it off as whole. */
  if (n < 0)
    {
      g_byte_array_unref (body);
      put (request, "Status: 400 Bad Request\r\n"
                    "Content-Type: text/plain\r\n"
                    "\r\n"
                    "The request body was cut short\n");
      return TRUE;
    }

  head = g_strdup_printf ("Status: 200 OK\r\n"
                          "Content-Type: %s\r\n"
                          "Content-Length: %u\r\n"
                          "\r\n",
                          request->content_type != NULL && *request->content_type
                            ? request->content_type
                            : "application/octet-stream",
                          body->len);
  if (put (request, head) && body->len > 0)
    dovrik_write_response (request, (const gchar *) body->data,
                           (gint) body->len, NULL);

  g_free (head);
  g_byte_array_unref (body);
  return TRUE;
}

/* The library has no call that lists every parameter, so ask for the
 * standard CGI names and the usual ones web servers add. */
static const gchar *const cgi_names[] = {
  "GATEWAY_INTERFACE", "SERVER_SOFTWARE", "SERVER_PROTOCOL", "SERVER_NAME",
  "SERVER_ADDR", "SERVER_PORT", "REQUEST_SCHEME", "REQUEST_METHOD",
  "REQUEST_URI", "DOCUMENT_URI", "DOCUMENT_ROOT", "SCRIPT_NAME",
  "SCRIPT_FILENAME", "PATH_INFO", "QUERY_STRING", "CONTENT_TYPE",
  "CONTENT_LENGTH", "REMOTE_ADDR", "REMOTE_PORT", "REMOTE_USER", "HTTPS",
  "HTTP_HOST", "HTTP_USER_AGENT", "HTTP_ACCEPT", "HTTP_CONNECTION",
};

static gboolean
serve_env (DovrikRequest *request, gpointer user_data)
{
  GString *text = g_string_new ("Status: 200 OK\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n"
                                "\r\n");
  gsize i;

  (void) user_data;

  for (i = 0; i < G_N_ELEMENTS (cgi_names); i++)
    {
      gchar *value = dovrik_read_parameter (request, cgi_names[i]);
      if (value != NULL)
        g_string_append_printf (text, "%s=%s\n", cgi_names[i], value);
      g_free (value);
    }
  put (request, text->str);
  g_string_free (text, TRUE);
  return TRUE;
}

/* The answer of /later, written on the main loop's thread. */
static gboolean
answer_later (gpointer data)
{
  DovrikRequest *request = data;

  put (request, "Status: 200 OK\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n"
                "\r\n"
                "answered later\n");
  dovrik_request_finish (request);
  return G_SOURCE_REMOVE;
}

/* Answers later, the way a callback waits for an asynchronous GLib call
 * (GDBus, GTask, GSubprocess): it defers the request, returns at once, and
 * a source on the main loop writes the answer and finishes it. */
static gboolean
serve_later (DovrikRequest *request, gpointer user_data)
{
  (void) user_data;

  if (!dovrik_request_defer (request))
    {
      /* Too many requests wait already: answer now instead. */
      put (request, "Status: 503 Service Unavailable\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n"
                    "\r\n"
                    "busy, try again\n");
      return TRUE;
    }
  g_timeout_add (100, answer_later, request);
  return TRUE;
}

/* One /events stream: its request and how many events it has sent. */
typedef struct
{
  DovrikRequest *request;
  guint sent;
} EventStream;

/* Sends the next event of an /events stream, on the main loop's thread.
 * Nothing here waits on the web server: a write that does not fit in the
 * request's output queue fails with DOVRIK_ERROR_WOULD_BLOCK, and this
 * client, which reads too slowly for a live stream, misses that event.
 * The stream ends when the client leaves: the library then cancels the
 * request's cancellable, and the request only needs its finish. */
static gboolean
send_event (gpointer data)
{
  EventStream *stream = data;
  GError *error = NULL;
  gchar *event;
  gboolean gone;

  if (g_cancellable_is_cancelled (dovrik_request_get_cancellable (stream->request)))
    gone = TRUE;
  else
    {
      /* The data carries when the event was written (the monotonic
       * clock, in ms), so a client on this machine sees how long the
       * event took to reach it. */
      event = g_strdup_printf ("id: %u\ndata: tick %u at %" G_GINT64_FORMAT " ms\n\n",
                               stream->sent, stream->sent, g_get_monotonic_time () / 1000);
      /* Flush: each event reaches the client now, not when 8 KiB of them
       * have gathered. */
      gone = (dovrik_write_response (stream->request, event, -1, &error) < 0
              && !g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WOULD_BLOCK))
             || !dovrik_request_flush (stream->request, NULL);
      g_clear_error (&error);
      g_free (event);
      stream->sent++;
    }
  if (gone)
    {
      dovrik_request_finish (stream->request);
      g_free (stream);
      return G_SOURCE_REMOVE;
    }
  return G_SOURCE_CONTINUE;
}

/* Streams Server-Sent Events from a main-loop timeout, holding no worker.
 * X-Accel-Buffering tells nginx to pass each event on at once. */
static gboolean
serve_events (DovrikRequest *request, gpointer user_data)
{
  EventStream *stream;

  (void) user_data;

  if (!dovrik_request_defer (request))
    {
      put (request, "Status: 503 Service Unavailable\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n"
                    "\r\n"
                    "busy, try again\n");
      return TRUE;
    }
  put (request, "Status: 200 OK\r\n"
                "Content-Type: text/event-stream\r\n"
                "Cache-Control: no-cache\r\n"
                "X-Accel-Buffering: no\r\n"
                "\r\n");
  stream = g_new0 (EventStream, 1);
  stream->request = request;
  g_timeout_add (100, send_event, stream);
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
  gchar *socket_file = NULL;
  gchar *user = NULL;
  gchar *group = NULL;
  gint threads = 4;
  gint backlog = 0;
  gint64 max_body = -1;
  gint queued_requests = G_MININT;  /* not given */
  gchar *status_path = NULL;
  gchar *address = NULL;
  gchar **allowed = NULL;
  gchar *serving_on;
  GOptionEntry entries[] = {
    { "socket", 's', 0, G_OPTION_ARG_FILENAME, &socket_file,
      "Unix socket to create for the web server (this or --listen)", "PATH" },
    { "listen", 'l', 0, G_OPTION_ARG_STRING, &address,
      "TCP address to listen on instead: HOST:PORT, [IPV6]:PORT, *:PORT, "
      "or systemd:NAME for the socket unit's FileDescriptorName=NAME", "ADDRESS" },
    { "allow", 'a', 0, G_OPTION_ARG_STRING_ARRAY, &allowed,
      "With --listen: a web server's address or network that may connect "
      "(repeat it; default: loopback only)", "ADDRESS[/PREFIXLEN]" },
    { "user", 'u', 0, G_OPTION_ARG_STRING, &user,
      "User that owns the socket", "NAME" },
    { "group", 'g', 0, G_OPTION_ARG_STRING, &group,
      "Group that owns the socket; give it the web server's group", "NAME" },
    { "threads", 't', 0, G_OPTION_ARG_INT, &threads,
      "Most requests served at once (-1: no limit; default 4)", "N" },
    { "backlog", 'b', 0, G_OPTION_ARG_INT, &backlog,
      "Listen backlog (default 10, or what the socket unit set)", "N" },
    { "max-body", 'm', 0, G_OPTION_ARG_INT64, &max_body,
      "Largest request body accepted, in bytes (default 10485760)", "BYTES" },
    { "queued-requests", 'q', 0, G_OPTION_ARG_INT, &queued_requests,
      "Drop a new connection that finds more than N waiting for a thread "
      "(default 8)", "N" },
    { "status", 0, 0, G_OPTION_ARG_STRING, &status_path,
      "Serve the counters and limits at this path (not served unless given)",
      "PATH" },
    { NULL, 0, 0, 0, NULL, NULL, NULL }
  };
  GOptionContext *options;
  GError *error = NULL;
  GMainLoop *loop;
  DovrikCtx *ctx;
  int status = EXIT_SUCCESS;

  options = g_option_context_new ("- greet, echo and list CGI parameters over FastCGI");
  g_option_context_add_main_entries (options, entries, NULL);
  if (!g_option_context_parse (options, &argc, &argv, &error))
    {
      fprintf (stderr, "%s: %s\n", g_get_prgname (), error->message);
      g_clear_error (&error);
      g_option_context_free (options);
      return 2;
    }
  g_option_context_free (options);
  if ((socket_file == NULL || *socket_file == '\0') == (address == NULL))
    {
      fprintf (stderr, "%s: --socket PATH is required, or --listen ADDRESS "
               "instead (see --help)\n", g_get_prgname ());
      return 2;
    }
  if (threads == 0 || threads < -1)
    {
      fprintf (stderr, "%s: --threads must be -1 or at least 1\n",
               g_get_prgname ());
      return 2;
    }

  if (address != NULL)
    ctx = dovrik_create_for_address (address, (const gchar *const *) allowed,
                                     threads, &error);
  else
    ctx = dovrik_create (socket_file, user, group, threads, &error);
  g_strfreev (allowed);
  if (ctx == NULL)
    {
      fprintf (stderr, "%s: cannot serve on %s: %s\n", g_get_prgname (),
               address != NULL ? address : socket_file,
               error != NULL ? error->message : "invalid socket path");
      g_free (address);
      g_clear_error (&error);
      g_free (socket_file);
      g_free (user);
      g_free (group);
      g_free (status_path);
      return EXIT_FAILURE;
    }

  if ((backlog != 0
       && !dovrik_set_limit (ctx, DOVRIK_LIMIT_BACKLOG, backlog, &error))
      || (max_body >= 0
          && !dovrik_set_limit (ctx, DOVRIK_LIMIT_MAX_BODY, max_body, &error))
      || (queued_requests != G_MININT
          && !dovrik_set_limit (ctx, DOVRIK_LIMIT_QUEUED_REQUESTS,
                                queued_requests, &error))
      || (status_path != NULL
          && !dovrik_add_status_path (ctx, status_path, &error))
      || !dovrik_add_path (ctx, "/hello", serve_hello, NULL, &error)
      || !dovrik_add_path (ctx, "/echo", serve_echo, NULL, &error)
      || !dovrik_add_path (ctx, "/env", serve_env, NULL, &error)
      || !dovrik_add_path (ctx, "/later", serve_later, NULL, &error)
      || !dovrik_add_path (ctx, "/events", serve_events, NULL, &error))
    {
      fprintf (stderr, "%s: %s\n", g_get_prgname (),
               error != NULL ? error->message : "cannot register a path");
      g_clear_error (&error);
      status = EXIT_FAILURE;
    }
  else
    {
      /* Quit the loop from a signal source rather than a signal handler,
       * so that the release below runs on the main-loop thread after the
       * loop has stopped, as the library requires. */
      loop = g_main_loop_new (NULL, FALSE);
      g_unix_signal_add (SIGINT, quit_on_signal, loop);
      g_unix_signal_add (SIGTERM, quit_on_signal, loop);
      /* The port the kernel picked, for --listen HOST:0. */
      serving_on = dovrik_get_address (ctx);
      printf ("Serving /hello, /echo, /env, /later and /events on %s\n", serving_on);
      g_free (serving_on);
      if (status_path != NULL)
        printf ("Status page at %s\n", status_path);
      fflush (stdout);
      g_main_loop_run (loop);
      g_main_loop_unref (loop);
    }

  /* Waits for running requests, then removes the socket file. */
  dovrik_release (ctx);
  g_free (address);
  g_free (socket_file);
  g_free (user);
  g_free (group);
  g_free (status_path);
  return status;
}
