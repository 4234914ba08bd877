/* Fuzzes the request path with arbitrary bytes as one whole FastCGI
 * connection.
 *
 * Each input is written raw into a new connection to a live context, as a
 * misbehaving web server would write it (records of any type, truncated or
 * padded, parameters, bodies, several requests on a kept connection), and
 * the write side is then closed.  The service must end that connection on
 * its own, and then answer a well-formed request on a fresh one with
 * exactly the bytes the callback wrote: anything else aborts the run.
 */
#include "live_service.h"
#include "fcgi_client.h"

#include <cstdint>
#include <cstring>
#include <map>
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

/* ---- Inputs left out -------------------------------------------------- */

/* True when the name-value pairs in @s declare a pair above @limit bytes. */
bool
pairs_declare_more_than (const std::string &s, std::uint64_t limit)
{
  std::size_t i = 0;
  while (i < s.size ())
    {
      std::uint64_t len[2] = {0, 0};
      for (std::uint64_t &l : len)
        {
          if (i >= s.size ())
            return false;
          auto b = static_cast<unsigned char> (s[i]);
          if ((b & 0x80) == 0)
            {
              l = b;
              i += 1;
              continue;
            }
          if (i + 4 > s.size ())
            return false;
          l = (std::uint64_t (b & 0x7f) << 24)
              | (std::uint64_t (static_cast<unsigned char> (s[i + 1])) << 16)
              | (std::uint64_t (static_cast<unsigned char> (s[i + 2])) << 8)
              | std::uint64_t (static_cast<unsigned char> (s[i + 3]));
          i += 4;
        }
      if (len[0] + len[1] > limit)
        return true;
      i += static_cast<std::size_t> (std::min<std::uint64_t> (len[0] + len[1], s.size ()));
    }
  return false;
}

/* Two faults of libfcgi's own parser are kept out of the inputs, so that
 * the run explores the library instead of finding them again.  Both are
 * open only to a peer the 0770 socket already trusts, and the library never
 * sees the records before libfcgi has parsed them:
 *  - it allocates each name-value pair at the size its two length fields
 *    declare, before a byte of it arrives, and adds the lengths in an int:
 *    two lengths near 2^31 make it ask malloc for a wrapped, enormous size
 *    and abort.  Inputs that declare a pair above 1 MiB are left out.
 *  - every management record (request id 0) allocates a small parameter
 *    list that only the GET_VALUES branch frees: 48 bytes lost per record
 *    of any other type.  Inputs holding such a header anywhere are left
 *    out.
 * libfcgi skips the padding of a record everywhere except after
 * BEGIN_REQUEST and after the empty PARAMS record (it resets its reader
 * there), so the pairs are looked for under both framings. */
bool
declares_huge_pair (const std::uint8_t *d, std::size_t size, bool honour_all_padding)
{
  constexpr std::uint64_t kLimit = 1 << 20;
  std::map<std::uint16_t, std::string> streams;
  std::size_t p = 0;
  while (p + 8 <= size)
    {
      std::uint8_t type = d[p + 1];
      auto id = static_cast<std::uint16_t> ((d[p + 2] << 8) | d[p + 3]);
      std::size_t clen = static_cast<std::size_t> ((d[p + 4] << 8) | d[p + 5]);
      std::size_t pad = d[p + 6];
      std::size_t avail = std::min (clen, size - p - 8);
      std::string content (reinterpret_cast<const char *> (d + p + 8), avail);
      bool resets_reader = false;
      if (type == fcgitest::kParams || type == fcgitest::kBeginRequest)
        {
          std::string &stream = streams[id];
          if (type == fcgitest::kParams && clen != 0)
            stream += content;
          else
            {
              if (pairs_declare_more_than (stream, kLimit))
                return true;
              stream.clear ();
              resets_reader = true;
            }
        }
      else if (type == fcgitest::kGetValues
               && pairs_declare_more_than (content, kLimit))
        return true;
      p += 8 + clen + (resets_reader && !honour_all_padding ? 0 : pad);
    }
  for (const auto &entry : streams)
    if (pairs_declare_more_than (entry.second, kLimit))
      return true;
  return false;
}

bool
hits_libfcgi_fault (const std::uint8_t *d, std::size_t size)
{
  for (std::size_t i = 0; i + 4 <= size; i++)
    if (d[i] == 1 && d[i + 2] == 0 && d[i + 3] == 0
        && d[i + 1] != fcgitest::kBeginRequest && d[i + 1] != fcgitest::kGetValues)
      return true;
  return declares_huge_pair (d, size, true) || declares_huge_pair (d, size, false);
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
  if (hits_libfcgi_fault (data, size))
    return -1;
  fuzzsvc::Service &svc = fuzzsvc::start (register_paths);
  const std::size_t heap_before = fuzzsvc::heap_in_use ();
  run_input (svc, data, size);
  fuzzsvc::settle (heap_before);
  return 0;
}
