/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Reading a request from a callback: CGI parameters and the body, sent by
// the test client as real FastCGI records over the context's socket.

#include "service_fixture.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using fcgitest::cgi;
using fcgitest::Params;
using fcgitest::assertion;
using namespace std::string_literals;

// A string from dovrik_read_parameter, kept past the callback.
struct Copy {
  gchar *value = nullptr;
  Copy () = default;
  Copy (const Copy &) = delete;
  Copy &operator= (const Copy &) = delete;
  ~Copy () { g_free (value); }
};

using ReadingTest = fcgitest::ServiceTest;

// ---- Parameters -------------------------------------------------------------

// The copies are looked at only after the request has been finished and
// freed: they must not point into libfcgi's parameter block.
TEST_F (ReadingTest, ParameterCopiesOutliveTheRequest)
{
  Copy method, custom, custom_again, empty, absent, wrong_case, longer;
  svc ().handle ("/p", [&] (DovrikRequest *r) {
      method.value = dovrik_read_parameter (r, "REQUEST_METHOD");
      custom.value = dovrik_read_parameter (r, "X_CUSTOM");
      custom_again.value = dovrik_read_parameter (r, "X_CUSTOM");
      empty.value = dovrik_read_parameter (r, "X_EMPTY");
      absent.value = dovrik_read_parameter (r, "X_NOT_SENT");
      wrong_case.value = dovrik_read_parameter (r, "x_custom");
      longer.value = dovrik_read_parameter (r, "X_LONG");
      return fcgitest::reply_ok (r, "");
    });

  const std::string raw = "a%20b+c=\xFF&x";  // passed on as sent, never decoded
  // Nearly as long as one PARAMS record holds (the whole head may take
  // 64 KiB), and sent over several, so the copy is put together across
  // records.
  const std::string long_value (60000, 'L');
  fcgitest::Options spread;
  spread.params_chunk = 16384;
  auto resp = svc ().request (
      cgi ("PATCH", "/p", {{"X_EMPTY", ""}, {"X_CUSTOM", raw}, {"X_LONG", long_value}}), {},
      spread);
  ASSERT_EQ (resp.status (), 200) << resp.out;

  ASSERT_NE (method.value, nullptr);
  EXPECT_STREQ (method.value, "PATCH");
  ASSERT_NE (custom.value, nullptr);
  EXPECT_EQ (std::string (custom.value), raw);
  ASSERT_NE (custom_again.value, nullptr);
  EXPECT_NE (custom.value, custom_again.value) << "each call gives its own copy";
  ASSERT_NE (empty.value, nullptr) << "an empty value is \"\", not NULL";
  EXPECT_STREQ (empty.value, "");
  EXPECT_EQ (absent.value, nullptr);
  EXPECT_EQ (wrong_case.value, nullptr) << "names are matched case for case";
  ASSERT_NE (longer.value, nullptr);
  EXPECT_EQ (std::string (longer.value), long_value);
  // A missing parameter is an answer, not a fault.
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

// ---- Body -------------------------------------------------------------------

struct BodyCase {
  const char *name;
  std::optional<std::string> content_length;  // nullopt: not sent
  std::string body;
  gint buffer_len;
  std::vector<gssize> counts;  // what successive calls return
  guint64 declared;            // request->content_length
  std::size_t stdin_chunk = fcgitest::kMaxRecordContent;
};

std::ostream &
operator<< (std::ostream &os, const BodyCase &c)
{
  return os << c.name;
}

std::string
pattern (std::size_t n)
{
  std::string s (n, '\0');
  for (std::size_t i = 0; i < n; i++)
    s[i] = static_cast<char> ((i * 7 + i / 251) & 0xff);
  return s;
}

const std::vector<BodyCase> kBodyCases = {
  {"ten_bytes_by_four", "10"s, "0123456789", 4, {4, 4, 2, 0, 0, 0}, 10},
  {"larger_buffer_whole_at_once", "10"s, "0123456789", 64, {10, 0, 0}, 10},
  {"nul_bytes_kept", "7"s, "\0a\0\0b\0c"s, 32, {7, 0}, 7},
  {"beyond_declared_length", "3"s, "0123456789", 64, {10, 0}, 3},
  {"no_declared_length", std::nullopt, "hello", 64, {5, 0}, 0},
  {"empty_declared_length", ""s, "hello", 64, {5, 0}, 0},
  {"empty_body", std::nullopt, "", 16, {0, 0}, 0},
  // Pieces that straddle STDIN records of another size.
  {"across_records", "100000"s, pattern (100000), 65536, {65536, 34464, 0}, 100000, 999},
  {"single_bytes_across_records", "5"s, "vwxyz", 1, {1, 1, 1, 1, 1, 0}, 5, 2},
};

// Bytes past what a call reports must stay as they were: no NUL is added,
// nothing is written beyond the count.
constexpr char kSentinel = '\x5A';
constexpr std::size_t kSlack = 16;

struct BodyRead {
  guint64 declared = 0;
  std::vector<gssize> counts;
  std::string bytes;
  bool overwrote = false;
};

class BodyTable : public fcgitest::ServiceTest,
                  public ::testing::WithParamInterface<BodyCase> {};

TEST_P (BodyTable, DeliversTheStreamInPieces)
{
  const BodyCase &c = GetParam ();
  BodyRead got;
  svc ().handle ("/body", [&] (DovrikRequest *r) {
      got.declared = r->content_length;
      std::vector<char> buffer (static_cast<std::size_t> (c.buffer_len) + kSlack);
      for (std::size_t i = 0; i < c.counts.size (); i++) {
        std::fill (buffer.begin (), buffer.end (), kSentinel);
        gssize n = dovrik_read_request_body (r, buffer.data (), c.buffer_len);
        got.counts.push_back (n);
        if (n > 0)
          got.bytes.append (buffer.data (), static_cast<std::size_t> (n));
        for (std::size_t j = n > 0 ? static_cast<std::size_t> (n) : 0; j < buffer.size (); j++)
          got.overwrote |= buffer[j] != kSentinel;
      }
      return fcgitest::reply_ok (r, "");
    });

  Params extra;
  if (c.content_length)
    extra.emplace_back ("CONTENT_LENGTH", *c.content_length);
  fcgitest::Options options;
  options.stdin_chunk = c.stdin_chunk;
  auto resp = svc ().request (cgi ("POST", "/body", extra), c.body, options);
  ASSERT_EQ (resp.status (), 200) << resp.out;

  EXPECT_EQ (got.declared, c.declared);
  EXPECT_EQ (got.counts, c.counts);
  EXPECT_EQ (got.bytes, c.body);
  EXPECT_FALSE (got.overwrote) << "bytes past the count were written";
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

INSTANTIATE_TEST_SUITE_P (Cases, BodyTable, ::testing::ValuesIn (kBodyCases),
                          fcgitest::CaseName ());

// Refused lengths read nothing: the next good call still starts at the
// first byte, and the caller's buffer is left alone.
TEST_F (ReadingTest, BadBufferArgumentsReadNothing)
{
  std::vector<gssize> refused;
  std::string buffer_after_refusals;
  gssize good = 0;
  std::string good_bytes;
  svc ().handle ("/body", [&] (DovrikRequest *r) {
      char buffer[32];
      memset (buffer, kSentinel, sizeof buffer);
      refused.push_back (dovrik_read_request_body (r, buffer, 0));
      refused.push_back (dovrik_read_request_body (r, buffer, -1));
      refused.push_back (dovrik_read_request_body (r, buffer, G_MININT));
      refused.push_back (dovrik_read_request_body (r, nullptr, 0));
      refused.push_back (dovrik_read_request_body (r, nullptr, 8));
      buffer_after_refusals.assign (buffer, sizeof buffer);
      good = dovrik_read_request_body (r, buffer, sizeof buffer);
      good_bytes.assign (buffer, good > 0 ? static_cast<std::size_t> (good) : 0);
      return fcgitest::reply_ok (r, "");
    });

  auto resp = svc ().request (cgi ("POST", "/body", {{"CONTENT_LENGTH", "6"}}), "abcdef");
  ASSERT_EQ (resp.status (), 200) << resp.out;

  EXPECT_EQ (refused, std::vector<gssize> (5, -1));
  EXPECT_EQ (buffer_after_refusals, std::string (32, kSentinel));
  EXPECT_EQ (good, 6);
  EXPECT_EQ (good_bytes, "abcdef");
  const std::string len = assertion ("dovrik_read_request_body", "buffer_len > 0");
  const std::string buf = assertion ("dovrik_read_request_body", "buffer");
  EXPECT_EQ (logs ().texts (G_LOG_LEVEL_CRITICAL),
             (std::vector<std::string> {len, len, len, buf, buf}));
}

// ---- Cut bodies ---------------------------------------------------------------

// What the client does once the callback has read the first 10 of the 100
// declared body bytes.
enum class Then { kSend, kHalfClose, kClose };

struct CutCase {
  const char *name;
  std::string bytes;          // sent then (before a half-close, if any)
  Then then = Then::kSend;
  std::vector<gssize> later;  // what reads of 4, 90 and 4 bytes return next
};

std::ostream &
operator<< (std::ostream &os, const CutCase &c)
{
  return os << c.name;
}

class BodyCut : public fcgitest::ServiceTest,
                public ::testing::WithParamInterface<CutCase> {};

// A body that cannot be read to its end reads as -1, on that call and on
// every later one, without a warning: the callback can tell a cut body from
// a whole one.  The answer still goes out, and the connection is closed
// after it although the web server asked to keep it: what followed the cut
// cannot be trusted to start a request.
TEST_P (BodyCut, ReadsAsMinusOneFromTheCutOn)
{
  const CutCase &c = GetParam ();
  // The client sends the rest only once the callback has read the first
  // bytes, so the body is streamed to it: with the body buffer on, the
  // main loop would wait for the rest (up to the head's deadline) before
  // the callback runs.
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_BODY_BUFFER, 0, nullptr));
  gssize first = 0;
  std::vector<gssize> later;
  fcgitest::Latch first_read, all_read;
  svc ().handle ("/cut", [&] (DovrikRequest *r) {
      char buffer[100];
      first = dovrik_read_request_body (r, buffer, 10);
      first_read.open ();
      for (gint len : {4, 90, 4})
        later.push_back (dovrik_read_request_body (r, buffer, len));
      all_read.open ();  // what the callback saw is handed over here
      fcgitest::reply_ok (r, "cut");
      return TRUE;
    });
  svc ().handle ("/next", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "next"); });

  fcgitest::Options kept;
  kept.keep_conn = true;
  const bool whole = c.later.back () == 0;
  auto [resp, rest, ended, next] = fcgitest::run_client ([&] {
      fcgitest::Connection conn (sock ());
      conn.send_begin (1, true);
      conn.send_params (cgi ("POST", "/cut", {{"CONTENT_LENGTH", "100"}}));
      conn.send_params_end ();
      conn.send_stdin ("0123456789");
      EXPECT_TRUE (first_read.wait (10000));
      conn.send_raw (c.bytes);
      fcgitest::Response r, n;
      std::string after;
      bool end = false;
      if (c.then == Then::kClose) {
        conn.close ();
        return std::make_tuple (r, after, true, n);
      }
      if (c.then == Then::kHalfClose)
        conn.shutdown_write ();
      r = conn.read_response ();
      if (whole) {
        conn.send_request (cgi ("GET", "/next"), {}, kept);
        n = conn.read_response ();
      } else {
        after = conn.read_until_close (&end);
      }
      return std::make_tuple (r, after, end, n);
    });

  ASSERT_TRUE (all_read.wait (10000));
  EXPECT_EQ (first, 10);
  EXPECT_EQ (later, c.later);
  if (c.then != Then::kClose) {
    EXPECT_EQ (resp.body (), "cut") << resp.out;
    EXPECT_TRUE (resp.got_end_request);
  }
  if (whole) {
    EXPECT_EQ (next.body (), "next") << "a whole body left the kept connection unusable";
  } else {
    EXPECT_TRUE (ended) << "the kept connection stayed open after a cut body";
    EXPECT_EQ (rest, "");
  }
  // Served as usual afterwards, and nothing to report: a cut body is the
  // callback's to handle.
  EXPECT_EQ (svc ().request (cgi ("GET", "/next")).body (), "next");
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

const std::vector<gssize> kCut = {-1, -1, -1};

const CutCase kCutCases[] = {
  // The control: the rest of the body, whole, reads as ever.
  {"rest_of_the_body", fcgitest::stdin_records (1, std::string (90, 'r'))
                           + fcgitest::encode_record (fcgitest::kStdin, 1, {}),
   Then::kSend, {4, 86, 0}},
  {"abort_request", fcgitest::encode_record (fcgitest::kAbortRequest, 1, {}), Then::kSend, kCut},
  {"unknown_type_12", fcgitest::encode_record (12, 1, "x"), Then::kSend, kCut},
  {"unknown_type_200", fcgitest::encode_record (200, 1, {}), Then::kSend, kCut},
  {"stdout", fcgitest::encode_record (fcgitest::kStdout, 1, "x"), Then::kSend, kCut},
  {"stderr", fcgitest::encode_record (fcgitest::kStderr, 1, "x"), Then::kSend, kCut},
  {"data", fcgitest::encode_record (fcgitest::kData, 1, "x"), Then::kSend, kCut},
  {"params", fcgitest::encode_record (fcgitest::kParams, 1, fcgitest::encode_pair ("X", "y")),
   Then::kSend, kCut},
  {"empty_params", fcgitest::encode_record (fcgitest::kParams, 1, {}), Then::kSend, kCut},
  {"management_get_values",
   fcgitest::encode_record (fcgitest::kGetValues, 0, fcgitest::encode_pair ("FCGI_MAX_CONNS", "")),
   Then::kSend, kCut},
  {"management_unknown_type",
   fcgitest::encode_record (fcgitest::kUnknownType, 0, std::string (8, '\0')), Then::kSend, kCut},
  {"management_abort", fcgitest::encode_record (fcgitest::kAbortRequest, 0, {}), Then::kSend, kCut},
  {"management_type_200", fcgitest::encode_record (200, 0, {}), Then::kSend, kCut},
  {"stdin_of_another_id", fcgitest::encode_record (fcgitest::kStdin, 2, "xx"), Then::kSend, kCut},
  {"empty_stdin_of_another_id", fcgitest::encode_record (fcgitest::kStdin, 2, {}), Then::kSend, kCut},
  {"second_begin_request", fcgitest::begin_request_record (1), Then::kSend, kCut},
  {"begin_request_of_another_id", fcgitest::begin_request_record (2), Then::kSend, kCut},
  {"clean_end_after_10_of_100", fcgitest::encode_record (fcgitest::kStdin, 1, {}), Then::kSend, kCut},
  {"half_closed_after_10_of_100", "", Then::kHalfClose, kCut},
  {"half_closed_inside_a_stdin_record",
   fcgitest::encode_record (fcgitest::kStdin, 1, std::string (50, 's')).substr (0, 12),
   Then::kHalfClose, {4, -1, -1}},
  {"closed_after_10_of_100", "", Then::kClose, kCut},
};

INSTANTIATE_TEST_SUITE_P (Causes, BodyCut, ::testing::ValuesIn (kCutCases), fcgitest::CaseName ());

// ---- Argument checks --------------------------------------------------------

// The request chain is checked link by link, before the other arguments
// (which are also invalid in every case here, to show the order).
TEST (ReadingArguments, RequestChainCheckedFirst)
{
  fcgitest::LogCapture logs;
  DovrikRequestCtx no_fcgx = {nullptr};
  DovrikRequest no_ctx = {};
  DovrikRequest empty_ctx = {};
  empty_ctx.ctx = &no_fcgx;

  struct Link {
    DovrikRequest *request;
    const char *expr;
  } links[] = {
    {nullptr, "request"},
    {&no_ctx, "request->ctx"},
    {&empty_ctx, "request->ctx->fcgx_request"},
  };
  for (const auto &link : links) {
    SCOPED_TRACE (link.expr);
    logs.clear ();
    EXPECT_EQ (dovrik_read_parameter (link.request, nullptr), nullptr);
    EXPECT_EQ (dovrik_read_parameter (link.request, "QUERY_STRING"), nullptr);
    EXPECT_EQ (dovrik_read_request_body (link.request, nullptr, 0), -1);
    char buffer[4];
    EXPECT_EQ (dovrik_read_request_body (link.request, buffer, sizeof buffer), -1);
    const std::string param = assertion ("dovrik_read_parameter", link.expr);
    const std::string body = assertion ("dovrik_read_request_body", link.expr);
    EXPECT_EQ (logs.texts (G_LOG_LEVEL_CRITICAL),
               (std::vector<std::string> {param, param, body, body}));
  }
}

TEST_F (ReadingTest, ParameterNameChecksOnARealRequest)
{
  std::vector<gchar *> results;
  svc ().handle ("/p", [&] (DovrikRequest *r) {
      results.push_back (dovrik_read_parameter (r, nullptr));
      results.push_back (dovrik_read_parameter (r, ""));
      return fcgitest::reply_ok (r, "");
    });
  ASSERT_EQ (svc ().request (cgi ("GET", "/p", {{"", "nameless"}})).status (), 200);

  EXPECT_EQ (results, (std::vector<gchar *> {nullptr, nullptr}));
  EXPECT_EQ (logs ().texts (G_LOG_LEVEL_CRITICAL),
             (std::vector<std::string> {assertion ("dovrik_read_parameter", "parameter"),
                                        assertion ("dovrik_read_parameter", "*parameter")}));
}

}  // namespace
