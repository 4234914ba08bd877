/* Fuzzes the query-string parser with arbitrary bytes as QUERY_STRING.
 *
 * Each input goes out as the QUERY_STRING of a real FastCGI request to a
 * live context.  The callback runs the library's parser on it and sends
 * the outcome back in the response body; this side decodes the same bytes
 * with a deliberately plain decoder of its own and aborts on any
 * difference: accept or reject, the set of names, or any value.
 *
 * A CGI parameter value cannot hold a NUL byte (libfcgi cuts it there), so
 * inputs with one are rejected from the corpus instead of being sent.
 */
#include "live_service.h"
#include "fcgi_client.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace {

using Pairs = std::map<std::string, std::string>;

/* Outcome, as a string both sides can build: "F" for a rejected query
 * string, else "T" followed by each pair, sorted by name, as
 * <len>:<name><len>:<value>. */
std::string
describe (bool ok, const Pairs &pairs)
{
  if (!ok)
    return "F";
  std::string s = "T";
  for (const auto &[name, value] : pairs)
    {
      s += std::to_string (name.size ()) + ":" + name;
      s += std::to_string (value.size ()) + ":" + value;
    }
  return s;
}

/* ---- The reference: one byte at a time, no GLib ---------------------- */

int
hex_digit (unsigned char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/* "%" and two hex digits give one byte, anything else is copied ("+"
 * too); a short or non-hex escape, or one that decodes to NUL, fails. */
bool
reference_decode (const std::string &in, std::string &out)
{
  out.clear ();
  for (std::size_t i = 0; i < in.size (); )
    {
      if (in[i] != '%')
        {
          out += in[i++];
          continue;
        }
      if (i + 2 >= in.size ())
        return false;
      int hi = hex_digit (static_cast<unsigned char> (in[i + 1]));
      int lo = hex_digit (static_cast<unsigned char> (in[i + 2]));
      if (hi < 0 || lo < 0)
        return false;
      char byte = static_cast<char> (hi * 16 + lo);
      if (byte == '\0')
        return false;
      out += byte;
      i += 3;
    }
  return true;
}

/* Pieces between "&"s; each must hold exactly one "=" (so an empty piece
 * fails), both halves must decode, and no decoded name may repeat. */
bool
reference_parse (const std::string &query, Pairs &pairs)
{
  pairs.clear ();
  if (query.empty ())
    return true;
  std::size_t start = 0;
  for (;;)
    {
      std::size_t end = query.find ('&', start);
      std::string piece = query.substr (start, end == std::string::npos
                                                   ? std::string::npos
                                                   : end - start);
      std::size_t eq = piece.find ('=');
      if (eq == std::string::npos || piece.find ('=', eq + 1) != std::string::npos)
        return false;
      std::string name, value;
      if (!reference_decode (piece.substr (0, eq), name)
          || !reference_decode (piece.substr (eq + 1), value))
        return false;
      if (!pairs.emplace (name, value).second)
        return false;
      if (end == std::string::npos)
        return true;
      start = end + 1;
    }
}

/* ---- The library's side, in the callback ----------------------------- */

gboolean
parse_cb (DovrikRequest *request, gpointer)
{
  /* A value that is neither NULL nor a table: a FALSE result must replace
   * it with NULL. */
  static int sentinel;
  GHashTable *table = reinterpret_cast<GHashTable *> (&sentinel);
  gboolean ok = dovrik_read_request_query_parameters (request, &table);

  std::string outcome;
  if (!ok)
    outcome = table == nullptr ? "F" : "X: FALSE left the table pointer set";
  else if (table == nullptr || table == reinterpret_cast<GHashTable *> (&sentinel))
    outcome = "X: TRUE without a table";
  else
    {
      Pairs pairs;
      GHashTableIter it;
      gpointer k, v;
      g_hash_table_iter_init (&it, table);
      while (g_hash_table_iter_next (&it, &k, &v))
        pairs.emplace (static_cast<const char *> (k), static_cast<const char *> (v));
      outcome = describe (true, pairs);
      if (pairs.size () != g_hash_table_size (table))
        outcome = "X: table holds a name twice";
      g_hash_table_unref (table);
    }

  std::string response = "Status: 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
                         + outcome;
  return dovrik_write_response (request, response.data (),
                                static_cast<gint> (response.size ()), nullptr) >= 0;
}

void
register_paths (DovrikCtx *ctx)
{
  fuzzsvc::add (ctx, "/q", parse_cb);
}

void
run_input (const fuzzsvc::Service &svc, const std::uint8_t *data, std::size_t size)
{
  std::string query (reinterpret_cast<const char *> (data), size);
  fcgitest::Response r = fcgitest::request (
      svc.socket, fcgitest::cgi ("GET", "/q", {{"QUERY_STRING", query}}));
  if (r.status () != 200)
    {
      std::fprintf (stderr, "fuzz_query: no answer (status %d, %zu bytes)\n",
                    r.status (), r.bytes_received);
      std::abort ();
    }

  Pairs expected;
  bool ok = reference_parse (query, expected);
  std::string want = describe (ok, expected);
  std::string got = r.body ();
  if (got != want)
    {
      std::fprintf (stderr, "fuzz_query: library and reference disagree\n"
                    "  library:   %s\n  reference: %s\n",
                    got.c_str (), want.c_str ());
      std::abort ();
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size)
{
  if (std::memchr (data, '\0', size) != nullptr)
    return -1;
  fuzzsvc::Service &svc = fuzzsvc::start (register_paths);
  const std::size_t heap_before = fuzzsvc::heap_in_use ();
  run_input (svc, data, size);
  fuzzsvc::settle (heap_before);
  return 0;
}
