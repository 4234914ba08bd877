/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The conveniences a callback reaches for: the whole body as one GBytes
// under a limit, a whole answer in one call, and the rest of the path after
// the prefix that matched.  Real records over the context's socket.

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

std::string
pattern (std::size_t n)
{
  std::string s (n, '\0');
  for (std::size_t i = 0; i < n; i++)
    s[i] = static_cast<char> ((i * 13 + i / 509) & 0xff);
  return s;
}

using RespondTest = fcgitest::ServiceTest;

gboolean
reply_too_large (DovrikRequest *r)
{
  return dovrik_write_response (r, "Status: 413 Content Too Large\r\n\r\ntoo large\n", -1, nullptr) > 0;
}

// What one whole-body read gave the callback.
struct BodyBytes {
  bool returned = false;       // non-NULL
  std::string bytes;
  std::optional<int> code;     // the error's, when there was one
  std::string message;
  bool right_domain = true;
};

void
take_body (DovrikRequest *r, gsize max_bytes, BodyBytes *got)
{
  GError *error = nullptr;
  GBytes *body = dovrik_request_read_body_bytes (r, max_bytes, &error);
  got->returned = body != nullptr;
  if (body != nullptr) {
    gsize size = 0;
    const char *data = static_cast<const char *> (g_bytes_get_data (body, &size));
    got->bytes.assign (data != nullptr ? data : "", size);
    g_bytes_unref (body);
  }
  if (error != nullptr) {
    got->code = error->code;
    got->message = error->message;
    got->right_domain = error->domain == DOVRIK_ERROR;
    g_error_free (error);
  }
}

// ---- The whole body under a limit ------------------------------------------

struct WholeBodyCase {
  const char *name;
  std::optional<std::string> content_length;  // nullopt: not sent
  std::string body;
  gsize max_bytes;
  bool over;                 // refused as longer than max_bytes
  gint64 body_buffer = 65536;  // 0: streamed to the callback
  std::size_t stdin_chunk = fcgitest::kMaxRecordContent;
};

std::ostream &
operator<< (std::ostream &os, const WholeBodyCase &c)
{
  return os << c.name;
}

const WholeBodyCase kWholeBodyCases[] = {
  {"under_the_limit", "5"s, "hello", 10, false},
  {"exactly_at_the_limit", "10"s, "0123456789", 10, false},
  {"undeclared_exactly_at_the_limit", std::nullopt, "0123456789", 10, false},
  {"declared_over_the_limit", "11"s, "0123456789A", 10, true},
  {"undeclared_over_the_limit", std::nullopt, "0123456789A", 10, true},
  {"sent_past_a_declared_length_under_it", "3"s, "0123456789", 10, false},
  {"sent_past_a_declared_length_over_it", "3"s, "0123456789A", 10, true},
  {"empty", std::nullopt, "", 10, false},
  {"empty_declared_zero", "0"s, "", 10, false},
  {"empty_under_a_zero_limit", std::nullopt, "", 0, false},
  {"one_byte_over_a_zero_limit", std::nullopt, "x", 0, true},
  {"nul_bytes_kept", "6"s, "\0a\0\0b\0"s, 6, false},
  // Streamed in small records, past what the first read asks for.
  {"streamed_declared", "200000"s, pattern (200000), 200000, false, 0, 999},
  {"streamed_undeclared", std::nullopt, pattern (150000), 1 << 20, false, 0, 4000},
  {"streamed_undeclared_over", std::nullopt, pattern (150000), 100000, true, 0, 4000},
  {"streamed_declared_over_by_one", "100001"s, pattern (100001), 100000, true, 0},
};

class WholeBody : public fcgitest::ServiceTest,
                  public ::testing::WithParamInterface<WholeBodyCase> {};

// The body comes whole or not at all: never a truncated one, and a body
// over the limit leaves the callback free to answer it.
TEST_P (WholeBody, IsWholeOrRefused)
{
  const WholeBodyCase &c = GetParam ();
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_BODY_BUFFER, c.body_buffer, nullptr));
  BodyBytes got;
  svc ().handle ("/body", [&] (DovrikRequest *r) {
      take_body (r, c.max_bytes, &got);
      if (!got.returned)
        return reply_too_large (r);
      return fcgitest::reply_ok (r, std::to_string (got.bytes.size ()));
    });

  Params extra;
  if (c.content_length)
    extra.emplace_back ("CONTENT_LENGTH", *c.content_length);
  fcgitest::Options options;
  options.stdin_chunk = c.stdin_chunk;
  auto resp = svc ().request (cgi ("POST", "/body", extra), c.body, options);
  ASSERT_TRUE (resp.got_end_request) << resp.out;

  if (c.over) {
    EXPECT_FALSE (got.returned) << "a body over the limit came back, " << got.bytes.size () << " bytes";
    ASSERT_TRUE (got.code.has_value ());
    EXPECT_TRUE (got.right_domain);
    EXPECT_EQ (*got.code, DOVRIK_ERROR_BODY);
    EXPECT_EQ (got.message, "The request body is larger than " + std::to_string (c.max_bytes) + " bytes");
    EXPECT_EQ (resp.status (), 413) << resp.out;
  } else {
    EXPECT_TRUE (got.returned) << got.message;
    EXPECT_FALSE (got.code.has_value ()) << got.message;
    EXPECT_TRUE (got.bytes == c.body) << got.bytes.size () << " bytes, not " << c.body.size ();
    EXPECT_EQ (resp.status (), 200) << resp.out;
  }
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

INSTANTIATE_TEST_SUITE_P (Cases, WholeBody, ::testing::ValuesIn (kWholeBodyCases),
                          fcgitest::CaseName ());

// A body found over the limit half-way is left to the library, which reads
// and discards the rest: the kept connection serves its next request.
TEST_F (RespondTest, BodyOverTheLimitLeavesTheKeptConnectionUsable)
{
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_BODY_BUFFER, 0, nullptr));
  BodyBytes got;
  svc ().handle ("/body", [&] (DovrikRequest *r) {
      take_body (r, 1000, &got);
      return reply_too_large (r);
    });
  svc ().handle ("/next", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "next"); });

  fcgitest::Options kept;
  kept.keep_conn = true;
  kept.stdin_chunk = 512;
  auto [first, second] = fcgitest::run_client ([&] {
      fcgitest::Connection conn (sock ());
      conn.send_request (cgi ("POST", "/body"), pattern (50000), kept);
      fcgitest::Response a = conn.read_response ();
      conn.send_request (cgi ("GET", "/next"), {}, kept);
      return std::make_pair (a, conn.read_response ());
    });
  EXPECT_EQ (first.status (), 413) << first.out;
  EXPECT_EQ (got.code, std::optional<int> (DOVRIK_ERROR_BODY));
  EXPECT_EQ (second.body (), "next") << "the unread rest of the body was taken for a request";
}

// What the client does once the callback has begun reading a body that
// declares 100 bytes and has sent 10.
struct CutBodyCase {
  const char *name;
  std::string then;         // raw bytes sent then
  bool half_close;
};

std::ostream &
operator<< (std::ostream &os, const CutBodyCase &c)
{
  return os << c.name;
}

const CutBodyCase kCutBodyCases[] = {
  {"half_closed_after_10_of_100", "", true},
  {"ended_after_10_of_100", fcgitest::encode_record (fcgitest::kStdin, 1, {}), false},
  {"abort_request", fcgitest::encode_record (fcgitest::kAbortRequest, 1, {}), false},
};

class CutBody : public fcgitest::ServiceTest,
                public ::testing::WithParamInterface<CutBodyCase> {};

// A body the peer cut is an error, never the part that came.
TEST_P (CutBody, IsAnErrorNotAShortBody)
{
  const CutBodyCase &c = GetParam ();
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_BODY_BUFFER, 0, nullptr));
  BodyBytes got;
  fcgitest::Latch entered, done;
  svc ().handle ("/cut", [&] (DovrikRequest *r) {
      entered.open ();
      take_body (r, 1000, &got);
      done.open ();
      return fcgitest::reply_ok (r, "cut");
    });

  auto resp = fcgitest::run_client ([&] {
      fcgitest::Connection conn (sock ());
      conn.send_begin (1, false);
      conn.send_params (cgi ("POST", "/cut", {{"CONTENT_LENGTH", "100"}}));
      conn.send_params_end ();
      conn.send_stdin ("0123456789");
      EXPECT_TRUE (entered.wait (10000));
      conn.send_raw (c.then);
      if (c.half_close)
        conn.shutdown_write ();
      return conn.read_response ();
    });
  ASSERT_TRUE (done.wait (10000));
  EXPECT_FALSE (got.returned) << "a cut body came back as " << got.bytes.size () << " bytes";
  EXPECT_EQ (got.code, std::optional<int> (DOVRIK_ERROR_BODY));
  EXPECT_EQ (got.message, "The request body was cut short");
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

INSTANTIATE_TEST_SUITE_P (Causes, CutBody, ::testing::ValuesIn (kCutBodyCases), fcgitest::CaseName ());

}  // namespace
