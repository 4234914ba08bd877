/* SPDX-License-Identifier: LGPL-2.1-or-later */
// query-parse: dovrik_read_request_query_parameters against GLib's
// g_uri_parse_params on the same query strings, in nanoseconds per pair.
//
// The library's parser can only be reached through a live request: the
// DovrikRequest and its FCGX_Request are made by the library from records
// read off the socket.  So this process runs a real context on a temporary
// socket (its main loop on a thread of its own) and each benchmark
// iteration sends one FastCGI request carrying the query string.  The
// callback parses it BENCH_REPEAT times in a row with the parser its path
// names, timing only that loop, and answers the elapsed nanoseconds: that
// is the iteration's time, and ns_per_pair divides it by repeats and pairs.  The socket
// round trip is outside the timed part, and both parsers run in the same
// callback on the same thread: the GLib side also looks QUERY_STRING up in
// the request's parameters on every repeat, as the library's parser does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcgiapp.h>
#include <glib.h>
#include <glib/gstdio.h>

#include "dovrik.h"
#include "fcgi-client.h"

namespace {

using Parser = GHashTable *(*) (DovrikRequest *request);

GHashTable *
parse_dovrik (DovrikRequest *request)
{
  GHashTable *table = nullptr;
  if (!dovrik_read_request_query_parameters (request, &table))
    return nullptr;
  return table;
}

GHashTable *
parse_glib (DovrikRequest *request)
{
  const char *query = FCGX_GetParam ("QUERY_STRING", request->ctx->fcgx_request->envp);
  return g_uri_parse_params (query ? query : "", -1, "&", G_URI_PARAMS_NONE, nullptr);
}

gboolean
parse_cb (DovrikRequest *request, gpointer user_data)
{
  Parser parse = *static_cast<const Parser *> (user_data);
  gchar *repeat_text = dovrik_read_parameter (request, "BENCH_REPEAT");
  long repeat = repeat_text ? std::atol (repeat_text) : 1;
  g_free (repeat_text);

  guint pairs = 0;
  bool ok = true;
  auto t0 = std::chrono::steady_clock::now ();
  for (long i = 0; i < repeat && ok; i++) {
    GHashTable *table = parse (request);
    ok = table != nullptr;
    if (ok) {
      pairs = g_hash_table_size (table);
      g_hash_table_unref (table);
    }
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now () - t0).count ();

  gchar *answer = ok ? g_strdup_printf ("Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n%lld %u\n",
                                        static_cast<long long> (ns), pairs)
                     : g_strdup ("Status: 500 Parse failed\r\nContent-Type: text/plain\r\n\r\n");
  gboolean written = dovrik_write_response (request, answer, -1, nullptr) >= 0;
  g_free (answer);
  return written;
}

// Distinct names (the library refuses a repeated one), and a mix of plain
// bytes and escapes in each pair so that both decoders do real work.
std::string
make_query (int pairs)
{
  std::string q;
  char buf[64];
  for (int i = 0; i < pairs; i++) {
    std::snprintf (buf, sizeof buf, "%sname%d=value%%20%d%%2Bx", i ? "&" : "", i, i);
    q += buf;
  }
  return q;
}

std::string socket_path;
const Parser kDovrikParser = parse_dovrik;
const Parser kGlibParser = parse_glib;

void
BM_QueryParse (benchmark::State &state, const char *path)
{
  const int pairs = static_cast<int> (state.range (0));
  // Keep each request's timed loop near 10 000 pairs, long enough that
  // the clock's granularity does not matter.
  const long repeat = std::max (5, 10000 / pairs);
  bench::Params params = bench::standard_params ("GET", std::string (path) + "?" + make_query (pairs), 0);
  params.emplace_back ("BENCH_REPEAT", std::to_string (repeat));
  const std::string request = bench::build_request (params, "", true);

  bench::Connection conn;
  if (int e = conn.open (socket_path, 10000)) {
    state.SkipWithError (g_strerror (e));
    return;
  }
  double ns_per_pair_sum = 0;
  std::string body;
  for (auto _ : state) {
    if (conn.exchange (request, 200, &body) != bench::Outcome::kOk) {
      state.SkipWithError ("request failed");
      break;
    }
    long long ns = 0;
    unsigned got = 0;
    if (std::sscanf (body.c_str (), "%lld %u", &ns, &got) != 2 || got != unsigned (pairs)) {
      state.SkipWithError ("parser returned the wrong number of pairs");
      break;
    }
    // An iteration is one request's whole timed loop, so that the
    // benchmark's minimum time buys a sensible number of round trips.
    state.SetIterationTime (double (ns) / 1e9);
    ns_per_pair_sum += double (ns) / double (repeat) / pairs;
  }
  state.counters["ns_per_pair"] = benchmark::Counter (ns_per_pair_sum, benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE (BM_QueryParse, dovrik, "/dovrik")->Arg (10)->Arg (100)->Arg (1000)->UseManualTime ();
BENCHMARK_CAPTURE (BM_QueryParse, glib, "/glib")->Arg (10)->Arg (100)->Arg (1000)->UseManualTime ();

}  // namespace

int
main (int argc, char **argv)
{
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;

  GError *error = nullptr;
  gchar *dir = g_dir_make_tmp ("dovrik-query-XXXXXX", &error);
  if (!dir) {
    std::fprintf (stderr, "%s\n", error->message);
    return 1;
  }
  socket_path = std::string (dir) + "/query.sock";
  DovrikCtx *ctx = dovrik_create (socket_path.c_str (), nullptr, nullptr, 1, &error);
  if (!ctx || !dovrik_add_path (ctx, "/dovrik", parse_cb, const_cast<Parser *> (&kDovrikParser), &error) ||
      !dovrik_add_path (ctx, "/glib", parse_cb, const_cast<Parser *> (&kGlibParser), &error)) {
    std::fprintf (stderr, "%s\n", error ? error->message : "setup failed");
    return 1;
  }

  // The context's intake runs wherever the default main context is
  // iterated; here that is a thread of its own, stopped before release.
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  std::thread loop_thread ([loop] { g_main_loop_run (loop); });

  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();

  g_main_loop_quit (loop);
  loop_thread.join ();
  g_main_loop_unref (loop);
  dovrik_release (ctx);
  g_rmdir (dir);
  g_free (dir);
  return 0;
}
