/* SPDX-License-Identifier: LGPL-2.1-or-later */
// prefix-lookup: what finding a request's registration costs, in
// nanoseconds per lookup, with and without 1 000 registered prefixes.
//
// The lookup is a static function of the implementation unit, so this
// program compiles that unit itself (as fuzz/fuzz_head.cpp does) and calls
// the worker's own step in-process: fcgi_path_get_callback, which drops a
// leading "//", takes the path table's lock, looks the path up (the exact
// table, then one lookup per distinct prefix length that fits, longest
// first) and takes a reference on what it found, and the unref the worker
// makes once the callback has returned.  The contexts are real ones, made
// and filled through the public functions; no request is served.
//
// What it shows: an exact path costs the same with 1 000 prefixes as with
// none (the exact table answers before any prefix is tried); a prefix
// match costs one more lookup per distinct prefix length longer than the
// match that still fits in the path; a path nothing serves tries every
// length that fits.  Two prefix sets bound that: 1 000 prefixes of one
// length ("/static/NNN/"), and 1 000 of 1 000 different lengths ("/d",
// "/dd", ...), the worst case for the walk over lengths.
#include "../src/dovrik.cpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kPaths = 1000;
constexpr int kPrefixes = 1000;

enum class Prefixes { NONE, ONE_LENGTH, EVERY_LENGTH };

gboolean
never_called (DovrikRequest *, gpointer)
{
  return FALSE;
}

std::string
exact_path (int i)
{
  char buf[64];
  std::snprintf (buf, sizeof buf, "/api/v1/resource/%04d", i);
  return buf;
}

// One context per prefix set, each with the same 1 000 exact paths.
struct Table {
  gchar *dir = nullptr;
  DovrikCtx *ctx = nullptr;
};
Table tables[3];

DovrikCtx *
table (Prefixes which)
{
  Table &t = tables[static_cast<int> (which)];
  if (t.ctx != nullptr)
    return t.ctx;
  GError *error = nullptr;
  t.dir = g_dir_make_tmp ("dovrik-prefix-XXXXXX", &error);
  if (t.dir == nullptr) {
    std::fprintf (stderr, "%s\n", error->message);
    std::abort ();
  }
  std::string sock = std::string (t.dir) + "/lookup.sock";
  t.ctx = dovrik_create (sock.c_str (), nullptr, nullptr, 1, &error);
  if (t.ctx == nullptr) {
    std::fprintf (stderr, "%s\n", error->message);
    std::abort ();
  }
  for (int i = 0; i < kPaths; i++)
    dovrik_add_path (t.ctx, exact_path (i).c_str (), never_called, nullptr, nullptr);
  for (int i = 0; i < kPrefixes && which != Prefixes::NONE; i++) {
    char buf[32];
    std::string prefix;
    if (which == Prefixes::ONE_LENGTH) {
      std::snprintf (buf, sizeof buf, "/static/%03d/", i);
      prefix = buf;
    } else {
      prefix = "/" + std::string (static_cast<size_t> (i) + 1, 'd');
    }
    if (!dovrik_add_prefix (t.ctx, prefix.c_str (), never_called, nullptr, nullptr, &error)) {
      std::fprintf (stderr, "%s\n", error->message);
      std::abort ();
    }
  }
  return t.ctx;
}

void
release_tables ()
{
  for (Table &t : tables) {
    if (t.ctx != nullptr)
      dovrik_release (t.ctx);
    if (t.dir != nullptr)
      g_rmdir (t.dir);
    g_free (t.dir);
    t = Table ();
  }
}

// One lookup per iteration, as the worker makes it for each request.
// `found` says whether the path must be served, so that a wrong table
// shows as an error rather than as a fast number.
void
BM_Lookup (benchmark::State &state, Prefixes which, std::string path, bool found)
{
  DovrikCtx *ctx = table (which);
  for (auto _ : state) {
    PathEntry *entry = fcgi_path_get_callback (ctx, path.c_str ());
    benchmark::DoNotOptimize (entry);
    if ((entry != nullptr) != found) {
      state.SkipWithError (found ? "the path was not found" : "the path was found");
      break;
    }
    if (entry != nullptr)
      fcgi_path_entry_unref (entry);
  }
  state.counters["distinct_prefix_lengths"] = ctx->prefix_lengths->len;
}

const std::string kExact = exact_path (500);
// 43 bytes: the longest "/d..." prefix that begins it is "/" and its 40
// d's; the lengths 43 and 42 are tried before it.  The unmatched path of
// the same length tries every length from 43 down to 2.
const std::string kDeep = "/" + std::string (40, 'd') + "/x";
const std::string kNowhere = "/" + std::string (40, 'z') + "/x";

BENCHMARK_CAPTURE (BM_Lookup, exact/no_prefixes, Prefixes::NONE, kExact, true);
BENCHMARK_CAPTURE (BM_Lookup, exact/1000_prefixes_of_one_length, Prefixes::ONE_LENGTH, kExact, true);
BENCHMARK_CAPTURE (BM_Lookup, exact/1000_prefixes_of_1000_lengths, Prefixes::EVERY_LENGTH, kExact, true);
BENCHMARK_CAPTURE (BM_Lookup, exact_after_double_slash/1000_prefixes_of_one_length, Prefixes::ONE_LENGTH,
                   "/" + kExact, true);
BENCHMARK_CAPTURE (BM_Lookup, prefix/1000_prefixes_of_one_length, Prefixes::ONE_LENGTH,
                   std::string ("/static/500/img/logo.png"), true);
BENCHMARK_CAPTURE (BM_Lookup, prefix/1000_prefixes_of_1000_lengths, Prefixes::EVERY_LENGTH, kDeep, true);
BENCHMARK_CAPTURE (BM_Lookup, unmatched/no_prefixes, Prefixes::NONE, kNowhere, false);
BENCHMARK_CAPTURE (BM_Lookup, unmatched/1000_prefixes_of_one_length, Prefixes::ONE_LENGTH, kNowhere, false);
BENCHMARK_CAPTURE (BM_Lookup, unmatched/1000_prefixes_of_1000_lengths, Prefixes::EVERY_LENGTH, kNowhere,
                   false);

}  // namespace

int
main (int argc, char **argv)
{
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();
  release_tables ();
  return 0;
}
