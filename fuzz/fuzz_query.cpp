/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Fuzzes the query-string parser with arbitrary bytes as QUERY_STRING.
 *
 * The parser reads nothing but libfcgi's parameter array, which the public
 * request records lead to, so each input is handed to it in-process: a
 * request record built here, whose libfcgi record holds the one parameter
 * "QUERY_STRING=<input>".  That skips the socket, the worker and libfcgi's
 * record parser (fuzz_request covers those) and runs the parser itself at
 * full speed.  A deliberately plain decoder of this file's own reads the
 * same bytes, and any difference aborts: accept or reject, the set of
 * names, or any value.
 *
 * A CGI parameter value cannot hold a NUL byte (libfcgi's array is of C
 * strings), so inputs with one are rejected from the corpus instead of
 * being parsed.
 */
#include <dovrik.h>
#include <fcgiapp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

/* ---- The library's side -------------------------------------------- */

/* Runs the library's parser on @query, as a callback would on a request
 * whose only parameter is QUERY_STRING (none at all when @query is NULL),
 * and describes what it returned; "X: ..." for a broken contract. */
std::string
library_parse (const char *query)
{
  std::string param = query != nullptr ? std::string ("QUERY_STRING=") + query : "";
  char *envp[] = {query != nullptr ? &param[0] : nullptr, nullptr};
  FCGX_Request fcgx;
  std::memset (&fcgx, 0, sizeof fcgx);
  fcgx.envp = envp;
  DovrikRequestCtx request_ctx = {&fcgx};
  DovrikRequest request = {};
  request.ctx = &request_ctx;

  /* A value that is neither NULL nor a table: a FALSE result must replace
   * it with NULL. */
  static int sentinel;
  GHashTable *table = reinterpret_cast<GHashTable *> (&sentinel);
  gboolean ok = dovrik_read_request_query_parameters (&request, &table);

  if (!ok)
    return table == nullptr ? "F" : "X: FALSE left the table pointer set";
  if (table == nullptr || table == reinterpret_cast<GHashTable *> (&sentinel))
    return "X: TRUE without a table";
  Pairs pairs;
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init (&it, table);
  while (g_hash_table_iter_next (&it, &k, &v))
    pairs.emplace (static_cast<const char *> (k), static_cast<const char *> (v));
  std::string outcome = describe (true, pairs);
  if (pairs.size () != g_hash_table_size (table))
    outcome = "X: table holds a name twice";
  g_hash_table_unref (table);
  return outcome;
}

void
check (const std::string &query)
{
  Pairs expected;
  bool ok = reference_parse (query, expected);
  std::string want = describe (ok, expected);
  std::string got = library_parse (query.c_str ());
  if (got != want)
    {
      std::fprintf (stderr, "fuzz_query: library and reference disagree\n"
                    "  library:   %s\n  reference: %s\n",
                    got.c_str (), want.c_str ());
      std::abort ();
    }
}

} // namespace

/* The parser runs on a callback's thread and only ever fails by its
 * result: a warning or critical from it here is a broken precondition or a
 * GLib complaint, and stops the run. */
extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));

  /* A request without any QUERY_STRING has an empty query, not a bad one. */
  if (library_parse (nullptr) != "T")
    {
      std::fprintf (stderr, "fuzz_query: no QUERY_STRING did not give an empty table\n");
      std::abort ();
    }
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size)
{
  if (std::memchr (data, '\0', size) != nullptr)
    return -1;
  check (std::string (reinterpret_cast<const char *> (data), size));
  return 0;
}
