/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Query-string parsing, driven over the real socket: every case goes out as
// a QUERY_STRING parameter in real FastCGI records and is parsed by the
// library inside a callback.  The tables are inspected only after the
// callback has returned and the request has been finished, so every check
// also shows that the table outlives its request.

#include "service_fixture.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using fcgitest::cgi;
using fcgitest::Params;
using StringMap = std::map<std::string, std::string>;

// Stands for "not written": the out pointer is set to this before each
// call, so a FALSE that leaves it alone is told apart from one that clears
// it.  Never dereferenced.
int not_written_marker;
GHashTable *const kNotWritten = reinterpret_cast<GHashTable *> (&not_written_marker);

StringMap
to_map (GHashTable *table)
{
  StringMap m;
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init (&iter, table);
  while (g_hash_table_iter_next (&iter, &key, &value))
    m.emplace (static_cast<const char *> (key), static_cast<const char *> (value));
  return m;
}

// What one parse inside a callback gave.
struct Parse {
  bool called = false;
  gboolean result = FALSE;
  GHashTable *table = kNotWritten;

  ~Parse ()
  {
    if (table != nullptr && table != kNotWritten)
      g_hash_table_unref (table);
  }
};

// The query string goes out as sent; nullopt sends no QUERY_STRING at all.
// REQUEST_URI carries a different query on purpose: only QUERY_STRING counts.
Params
query_request (const std::optional<std::string> &query)
{
  Params extra;
  if (query)
    extra.emplace_back ("QUERY_STRING", *query);
  return cgi ("GET", "/q?ignored=1", extra);
}

class QueryFixture : public fcgitest::ServiceTest {
 protected:
  // Registers /q to parse its query into @parse and answer 200.
  void serve_parse (Parse *parse)
  {
    svc ().handle ("/q", [parse] (DovrikRequest *r) {
        parse->called = true;
        parse->result = dovrik_read_request_query_parameters (r, &parse->table);
        return fcgitest::reply_ok (r, "parsed");
      });
  }
};

// ---- The table of query strings ----------------------------------------

struct QueryCase {
  const char *name;
  std::optional<std::string> query;
  std::optional<StringMap> expected;  // nullopt: the parse fails
};

std::ostream &
operator<< (std::ostream &os, const QueryCase &c)
{
  return os << c.name;
}

const std::vector<QueryCase> kQueryTable = {
  {"absent", std::nullopt, StringMap{}},
  {"empty", std::string (""), StringMap{}},
  {"two_pairs", std::string ("a=1&b=2"), StringMap{{"a", "1"}, {"b", "2"}}},
  {"empty_piece_inside", std::string ("a=1&&b=2"), std::nullopt},
  {"empty_piece_at_end", std::string ("a=1&"), std::nullopt},
  {"empty_piece_at_start", std::string ("&a=1"), std::nullopt},
  {"no_equals", std::string ("a"), std::nullopt},
  {"empty_value", std::string ("a="), StringMap{{"a", ""}}},
  {"empty_name", std::string ("=b"), StringMap{{"", "b"}}},
  {"both_empty", std::string ("="), StringMap{{"", ""}}},
  {"two_equals", std::string ("a=b=c"), std::nullopt},
  {"repeated_name", std::string ("a=1&a=2"), std::nullopt},
  {"repeated_after_decoding", std::string ("a=1&%61=2"), std::nullopt},
  {"names_case_sensitive", std::string ("a=1&A=2"), StringMap{{"a", "1"}, {"A", "2"}}},
  {"escapes_decoded", std::string ("%41=%42"), StringMap{{"A", "B"}}},
  {"lower_case_hex", std::string ("a=%2b"), StringMap{{"a", "+"}}},
  {"plus_stays_plus", std::string ("a+b=c+d"), StringMap{{"a+b", "c+d"}}},
  {"escaped_blank", std::string ("a=%20x"), StringMap{{"a", " x"}}},
  {"escaped_separators", std::string ("%3D=%26"), StringMap{{"=", "&"}}},
  {"high_byte", std::string ("a=%FF"), StringMap{{"a", "\xFF"}}},
  {"escape_cut_one_digit", std::string ("a=%4"), std::nullopt},
  {"escape_cut_no_digit", std::string ("a=%"), std::nullopt},
  {"escape_not_hex", std::string ("a=%zz"), std::nullopt},
  {"escaped_nul", std::string ("a=%00"), std::nullopt},
};

// Failures after good pairs were parsed, and failures in either half of a
// pair: the paths where a partial table or one decoded half must be freed.
const std::vector<QueryCase> kFailuresAfterParsedPairs = {
  {"repeat_after_other_pairs", std::string ("a=1&b=2&a=3"), std::nullopt},
  {"bad_value_after_pair", std::string ("a=1&b=%zz"), std::nullopt},
  {"bad_name_good_value", std::string ("a=1&%zz=2"), std::nullopt},
  {"bad_name_bad_value", std::string ("%G1=%"), std::nullopt},
  {"nul_in_name", std::string ("%00=1&b=2"), std::nullopt},
  {"empty_piece_after_pairs", std::string ("a=1&b=2&&"), std::nullopt},
  {"no_equals_after_pairs", std::string ("a=1&b"), std::nullopt},
};

class QueryTable : public QueryFixture,
                   public ::testing::WithParamInterface<QueryCase> {};

TEST_P (QueryTable, ParsesOrRefusesTheWholeQuery)
{
  const QueryCase &c = GetParam ();
  Parse parse;
  serve_parse (&parse);

  auto resp = svc ().request (query_request (c.query));
  ASSERT_EQ (resp.status (), 200) << resp.out;
  ASSERT_TRUE (parse.called);

  if (c.expected) {
    EXPECT_TRUE (parse.result);
    ASSERT_NE (parse.table, nullptr);
    ASSERT_NE (parse.table, kNotWritten);
    EXPECT_EQ (g_hash_table_size (parse.table), c.expected->size ());
    EXPECT_EQ (to_map (parse.table), *c.expected);
  } else {
    EXPECT_FALSE (parse.result);
    EXPECT_EQ (parse.table, nullptr) << "a failed parse must clear the out pointer";
  }
  // A malformed query is the caller's business: nothing is logged for it.
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

INSTANTIATE_TEST_SUITE_P (Rows, QueryTable, ::testing::ValuesIn (kQueryTable),
                          fcgitest::CaseName ());
INSTANTIATE_TEST_SUITE_P (FailuresAfterParsedPairs, QueryTable,
                          ::testing::ValuesIn (kFailuresAfterParsedPairs),
                          fcgitest::CaseName ());

// ---- Beyond the table -----------------------------------------------------

// A large query parses completely, and one bad pair at its very end still
// discards everything before it.
TEST_F (QueryFixture, ManyPairsAllOrNothing)
{
  std::string query;
  StringMap expected;
  for (int i = 0; i < 2000; i++) {
    std::string name = "p" + std::to_string (i);
    std::string value = "v%2F" + std::to_string (i);
    query += (i ? "&" : "") + name + "=" + value;
    expected[name] = "v/" + std::to_string (i);
  }

  Parse whole, spoiled;
  svc ().handle ("/q", [&] (DovrikRequest *r) {
      whole.called = true;
      whole.result = dovrik_read_request_query_parameters (r, &whole.table);
      return fcgitest::reply_ok (r, "");
    });
  svc ().handle ("/spoiled", [&] (DovrikRequest *r) {
      spoiled.called = true;
      spoiled.result = dovrik_read_request_query_parameters (r, &spoiled.table);
      return fcgitest::reply_ok (r, "");
    });

  ASSERT_EQ (svc ().request (cgi ("GET", "/q", {{"QUERY_STRING", query}})).status (), 200);
  ASSERT_EQ (svc ().request (cgi ("GET", "/spoiled",
                                  {{"QUERY_STRING", query + "&p1999=again"}})).status (),
             200);

  ASSERT_TRUE (whole.result);
  EXPECT_EQ (to_map (whole.table), expected);
  EXPECT_FALSE (spoiled.result);
  EXPECT_EQ (spoiled.table, nullptr);
}

// Nothing is cached: each call builds its own table, and changing one does
// not show in the other.
TEST_F (QueryFixture, EachCallGivesItsOwnTable)
{
  Parse first, second;
  svc ().handle ("/q", [&] (DovrikRequest *r) {
      first.result = dovrik_read_request_query_parameters (r, &first.table);
      second.result = dovrik_read_request_query_parameters (r, &second.table);
      return fcgitest::reply_ok (r, "");
    });
  ASSERT_EQ (svc ().request (query_request (std::string ("a=1&b=2"))).status (), 200);

  ASSERT_TRUE (first.result);
  ASSERT_TRUE (second.result);
  ASSERT_NE (first.table, second.table);
  g_hash_table_insert (first.table, g_strdup ("c"), g_strdup ("3"));
  g_hash_table_remove (first.table, "a");
  EXPECT_EQ (to_map (second.table), (StringMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ (to_map (first.table), (StringMap{{"b", "2"}, {"c", "3"}}));
}

// ---- Argument checks --------------------------------------------------------

// The request chain is checked link by link before the out pointer, and a
// failed check leaves the out pointer as it was.  Each case also passes a
// NULL out pointer where it can, to show that the earlier check wins.
TEST (QueryArguments, RequestChainCheckedFirstAndOutPointerUntouched)
{
  fcgitest::LogCapture logs;
  DovrikRequestCtx no_fcgx = {nullptr};
  DovrikRequest no_ctx = {};
  DovrikRequest empty_ctx = {};
  empty_ctx.ctx = &no_fcgx;

  struct Case {
    DovrikRequest *request;
    const char *expr;
  } cases[] = {
    {nullptr, "request"},
    {&no_ctx, "request->ctx"},
    {&empty_ctx, "request->ctx->fcgx_request"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.expr);
    logs.clear ();
    GHashTable *out = kNotWritten;
    EXPECT_FALSE (dovrik_read_request_query_parameters (c.request, &out));
    EXPECT_EQ (out, kNotWritten);
    EXPECT_FALSE (dovrik_read_request_query_parameters (c.request, nullptr));
    EXPECT_EQ (logs.texts (G_LOG_LEVEL_CRITICAL),
               std::vector<std::string> (
                   2, fcgitest::assertion ("dovrik_read_request_query_parameters", c.expr)));
  }
}

TEST_F (QueryFixture, NullOutPointerOnARealRequest)
{
  gboolean result = TRUE;
  svc ().handle ("/q", [&] (DovrikRequest *r) {
      result = dovrik_read_request_query_parameters (r, nullptr);
      return fcgitest::reply_ok (r, "");
    });
  ASSERT_EQ (svc ().request (query_request (std::string ("a=1"))).status (), 200);
  EXPECT_FALSE (result);
  EXPECT_EQ (logs ().texts (G_LOG_LEVEL_CRITICAL),
             std::vector<std::string> {
                 fcgitest::assertion ("dovrik_read_request_query_parameters", "parameters")});
}

}  // namespace
