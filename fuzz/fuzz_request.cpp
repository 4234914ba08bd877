/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Fuzzes the request path with arbitrary bytes as one whole FastCGI
 * connection.
 *
 * Each input is written raw into a new connection to a live context, as a
 * misbehaving web server would write it (records of any type, truncated or
 * padded, parameters, bodies, several requests on a kept connection,
 * management records, declared lengths up to 2^31), and the write side is
 * then closed.  The service must end that connection on its own, and then
 * answer a well-formed request on a fresh one with exactly the bytes the
 * callback wrote: anything else aborts the run.  No input is left out:
 * whatever a peer on the socket can send, the service must survive it
 * without a crash or a leak.
 */
#include "live_service.h"
#include "fcgi_client.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

/* Reads the whole body and the query string (so both readers run on
 * whatever the input declared) and answers with the body. */
gboolean
echo_cb (DovrikRequest *request, gpointer)
{
  std::string body;
  gchar buf[4096];
  for (;;)
    {
      gssize n = dovrik_read_request_body (request, buf, sizeof buf);
      if (n <= 0)
        break;
      body.append (buf, static_cast<std::size_t> (n));
      if (n < static_cast<gssize> (sizeof buf))
        break;
    }
  GHashTable *table = nullptr;
  if (dovrik_read_request_query_parameters (request, &table))
    g_hash_table_unref (table);
  g_free (dovrik_read_parameter (request, "HTTP_HOST"));

  std::string response = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
  return dovrik_write_response (request, response.data (),
                                static_cast<gint> (response.size ()), nullptr) >= 0;
}

/* Answers FALSE after a partial response, so the 400 page is appended. */
gboolean
refuse_cb (DovrikRequest *request, gpointer)
{
  dovrik_write_response (request, "Status: 200 OK\r\n", -1, nullptr);
  return FALSE;
}

void
register_paths (DovrikCtx *ctx)
{
  fuzzsvc::add (ctx, "/echo", echo_cb);
  fuzzsvc::add (ctx, "/refuse", refuse_cb);
}

void
run_input (const fuzzsvc::Service &svc, const std::uint8_t *data, std::size_t size)
{
  {
    fcgitest::Connection c (svc.socket);
    if (!c.connected ())
      {
        std::fprintf (stderr, "fuzz_request: connect failed: %s\n",
                      g_strerror (c.connect_errno ()));
        std::abort ();
      }
    /* The service may hang up half-way through a bad stream; a failed
     * write is part of what is being tested, not an error here. */
    c.send_raw (std::string_view (reinterpret_cast<const char *> (data), size));
    c.shutdown_write ();
    bool ended = false;
    c.read_until_close (&ended);
    if (!ended)
      {
        std::fprintf (stderr, "fuzz_request: the service kept the connection "
                      "open after the input ended\n");
        std::abort ();
      }
  }

  const std::string body = "after the input";
  fcgitest::Response r = fcgitest::request (
      svc.socket,
      fcgitest::cgi ("POST", "/echo",
                     {{"CONTENT_LENGTH", std::to_string (body.size ())}}),
      body);
  if (r.status () != 200 || r.body () != body || !r.got_end_request)
    {
      std::fprintf (stderr, "fuzz_request: the next well-formed request was "
                    "not answered (status %d, %zu bytes)\n",
                    r.status (), r.bytes_received);
      std::abort ();
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size)
{
  fuzzsvc::Service &svc = fuzzsvc::start (register_paths);
  const std::size_t heap_before = fuzzsvc::heap_in_use ();
  run_input (svc, data, size);
  fuzzsvc::settle (heap_before);
  return 0;
}
