/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The conveniences a callback reaches for: the whole body as one GBytes
// under a limit, a whole answer in one call, and the rest of the path after
// the prefix that matched.  Real records over the context's socket.

#include "service_fixture.h"

#include <cstring>
#include <functional>
#include <thread>
#include <tuple>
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

// An idle source on the default main context, made through the calls the
// TSan run's GLib shim sees (g_idle_add sets its callback inside GLib).
void
add_idle (GSourceFunc fn, gpointer data)
{
  GSource *source = g_idle_source_new ();
  g_source_set_callback (source, fn, data, nullptr);
  g_source_attach (source, nullptr);
  g_source_unref (source);
}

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

// ---- A whole answer in one call ---------------------------------------------

struct RespondCase {
  const char *name;
  guint status;
  const char *content_type;
  std::string body;
  bool nul_terminated;  // length -1 rather than the body's size
  std::string head;     // what the web server receives before the body
};

std::ostream &
operator<< (std::ostream &os, const RespondCase &c)
{
  return os << c.name;
}

const RespondCase kRespondCases[] = {
  {"ok_text", 200, "text/plain; charset=utf-8", "hello\n", true,
   "Status: 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\n"},
  {"not_found", 404, "text/plain", "no such note\n", true,
   "Status: 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"},
  {"created_json", 201, "application/json", "{\"id\": 1}", false,
   "Status: 201 Created\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n"},
  {"nul_bytes_by_length", 200, "application/octet-stream", "\0a\0\0b\0"s, false,
   "Status: 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 6\r\n\r\n"},
  {"empty_body_by_length", 200, "text/plain", "", false,
   "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
  {"empty_string", 200, "text/plain", "", true,
   "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
  {"no_content_type", 200, nullptr, "x", true, "Status: 200 OK\r\nContent-Length: 1\r\n\r\n"},
  {"no_content", 204, nullptr, "", false, "Status: 204 No Content\r\n\r\n"},
  {"not_modified", 304, nullptr, "", false, "Status: 304 Not Modified\r\n\r\n"},
  {"informational", 100, nullptr, "", false, "Status: 100 Continue\r\n\r\n"},
  {"too_large", 413, "text/plain", "big\n", true,
   "Status: 413 Content Too Large\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\n"},
  {"unavailable", 503, "text/html", "<p>later</p>", true,
   "Status: 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n"},
  {"redirect_without_body", 303, nullptr, "", false,
   "Status: 303 See Other\r\nContent-Length: 0\r\n\r\n"},
  // No phrase of their own: their class's, or "Unknown" past 599.
  {"unlisted_2xx", 299, "text/plain", "a", true,
   "Status: 299 Successful\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n"},
  {"unlisted_1xx", 199, nullptr, "", false, "Status: 199 Informational\r\n\r\n"},
  {"unlisted_3xx", 399, nullptr, "", false, "Status: 399 Redirection\r\nContent-Length: 0\r\n\r\n"},
  {"unlisted_4xx", 418, "text/plain", "a", true,
   "Status: 418 Client Error\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n"},
  {"unlisted_5xx", 599, "text/plain", "a", true,
   "Status: 599 Server Error\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n"},
  {"past_599", 999, "text/plain", "a", true,
   "Status: 999 Unknown\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n"},
  // Over several STDOUT records.
  {"long_body", 200, "application/octet-stream", pattern (20000), false,
   "Status: 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 20000\r\n\r\n"},
};

// Who writes the answer: the callback itself, or, after it deferred the
// request, a main-loop source or a thread of the service's own.
enum class Writer { kCallback, kMainLoop, kThread };

const char *
writer_name (Writer w)
{
  switch (w)
    {
    case Writer::kCallback: return "callback";
    case Writer::kMainLoop: return "deferred_main_loop";
    case Writer::kThread: return "deferred_thread";
    }
  return "?";
}

class Respond : public fcgitest::ServiceTest,
                public ::testing::WithParamInterface<std::tuple<RespondCase, Writer>> {};

struct Answer {
  const RespondCase *c;
  DovrikRequest *r;
  gboolean result = FALSE;
  std::optional<int> error_code;
};

gboolean
answer (Answer *a)
{
  const RespondCase &c = *a->c;
  GError *error = nullptr;
  a->result = dovrik_request_respond (a->r, c.status, c.content_type,
                                      c.body.empty () && !c.nul_terminated ? nullptr : c.body.data (),
                                      c.nul_terminated ? -1 : static_cast<gssize> (c.body.size ()),
                                      &error);
  if (error != nullptr)
    a->error_code = error->code;
  g_clear_error (&error);
  return a->result;
}

// The head and body byte for byte, whoever writes them and from where, and
// nothing after them: no 400 page, the answer ended as any other.
TEST_P (Respond, WritesTheWholeAnswerByteForByte)
{
  const RespondCase &c = std::get<0> (GetParam ());
  const Writer writer = std::get<1> (GetParam ());
  Answer a{&c, nullptr, FALSE, std::nullopt};
  std::thread answerer;
  svc ().handle ("/r", [&] (DovrikRequest *r) {
      a.r = r;
      if (writer == Writer::kCallback)
        return answer (&a);
      EXPECT_TRUE (dovrik_request_defer (r));
      auto finish = [] (gpointer data) {
        auto *deferred = static_cast<Answer *> (data);
        answer (deferred);
        dovrik_request_finish (deferred->r);
        return G_SOURCE_REMOVE;
      };
      if (writer == Writer::kMainLoop)
        add_idle (finish, &a);
      else
        answerer = std::thread ([&a, finish] { finish (&a); });
      return FALSE;  // no longer counts once deferred
    });

  auto resp = svc ().request (cgi ("GET", "/r"));
  if (answerer.joinable ())
    answerer.join ();
  EXPECT_TRUE (a.result);
  EXPECT_FALSE (a.error_code.has_value ());
  EXPECT_TRUE (resp.got_end_request);
  EXPECT_TRUE (resp.out == c.head + c.body) << resp.out.substr (0, 200);
  EXPECT_EQ (dovrik_get_counter (svc ().ctx (), DOVRIK_COUNTER_REFUSED_BY_CALLBACK), 0u);
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

INSTANTIATE_TEST_SUITE_P (
    Cases, Respond,
    ::testing::Combine (::testing::ValuesIn (kRespondCases),
                        ::testing::Values (Writer::kCallback, Writer::kMainLoop, Writer::kThread)),
    [] (const ::testing::TestParamInfo<Respond::ParamType> &row) {
      return std::string (std::get<0> (row.param).name) + "_" + writer_name (std::get<1> (row.param));
    });

// A second answer, one behind a head the callback wrote, and arguments out
// of range are programming errors: refused with a critical warning, and
// nothing of them reaches the web server.
TEST_F (RespondTest, MisuseIsRefusedAndWritesNothing)
{
  struct Misuse {
    const char *name;
    std::function<gboolean (DovrikRequest *)> call;
    const char *expr;
    std::string before;  // written (and flushed when `flush`) before the call
    bool flush = false;
  };
  const Misuse misuses[] = {
    {"status_below_100", [] (DovrikRequest *r) { return dovrik_request_respond (r, 99, nullptr, nullptr, 0, nullptr); },
     "status >= 100 && status <= 999", ""},
    {"status_past_999", [] (DovrikRequest *r) { return dovrik_request_respond (r, 1000, nullptr, nullptr, 0, nullptr); },
     "status >= 100 && status <= 999", ""},
    {"content_type_with_a_line_break",
     [] (DovrikRequest *r) { return dovrik_request_respond (r, 200, "text/plain\r\nX-Evil: 1", "a", -1, nullptr); },
     "content_type == NULL || fcgi_header_value_ok (content_type)", ""},
    {"content_type_with_a_newline",
     [] (DovrikRequest *r) { return dovrik_request_respond (r, 200, "text/plain\n", "a", -1, nullptr); },
     "content_type == NULL || fcgi_header_value_ok (content_type)", ""},
    {"empty_content_type", [] (DovrikRequest *r) { return dovrik_request_respond (r, 200, "", "a", -1, nullptr); },
     "content_type == NULL || fcgi_header_value_ok (content_type)", ""},
    {"no_body_but_a_length", [] (DovrikRequest *r) { return dovrik_request_respond (r, 200, "text/plain", nullptr, 5, nullptr); },
     "body != NULL || length == 0", ""},
    {"no_body_nul_terminated", [] (DovrikRequest *r) { return dovrik_request_respond (r, 200, "text/plain", nullptr, -1, nullptr); },
     "body != NULL || length == 0", ""},
    {"length_below_minus_one", [] (DovrikRequest *r) { return dovrik_request_respond (r, 200, "text/plain", "a", -2, nullptr); },
     "length >= -1", ""},
    {"body_with_204", [] (DovrikRequest *r) { return dovrik_request_respond (r, 204, nullptr, "a", -1, nullptr); },
     "size == 0 || fcgi_status_has_body (status)", ""},
    {"body_with_304", [] (DovrikRequest *r) { return dovrik_request_respond (r, 304, nullptr, "a", 1, nullptr); },
     "size == 0 || fcgi_status_has_body (status)", ""},
    {"after_a_head_of_its_own", [] (DovrikRequest *r) { return dovrik_request_respond (r, 200, "text/plain", "b", -1, nullptr); },
     "!fcgi_answer_begun (conn)", "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\na"},
    {"after_a_flushed_head", [] (DovrikRequest *r) { return dovrik_request_respond (r, 200, "text/plain", "b", -1, nullptr); },
     "!fcgi_answer_begun (conn)", "Status: 200 OK\r\n\r\n", true},
  };
  for (const Misuse &m : misuses) {
    SCOPED_TRACE (m.name);
    logs ().clear ();
    const std::string path = std::string ("/") + m.name;
    gboolean result = TRUE;
    svc ().handle (path, [&] (DovrikRequest *r) -> gboolean {
        if (!m.before.empty ()) {
          EXPECT_GT (dovrik_write_response (r, m.before.c_str (), -1, nullptr), 0);
          if (m.flush) {
            EXPECT_TRUE (dovrik_request_flush (r, nullptr));
          }
        }
        result = m.call (r);
        if (!m.before.empty ())
          return TRUE;
        return dovrik_request_respond (r, 200, "text/plain", "fine", -1, nullptr);
      });
    auto resp = svc ().request (cgi ("GET", path));
    EXPECT_FALSE (result);
    EXPECT_EQ (logs ().texts (G_LOG_LEVEL_CRITICAL),
               std::vector<std::string> {assertion ("dovrik_request_respond", m.expr)});
    EXPECT_EQ (resp.out, m.before.empty ()
                             ? "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nfine"
                             : m.before);
  }

  // The second of two answers, on a request whose first went whole.
  logs ().clear ();
  gboolean first = FALSE, second = TRUE;
  svc ().handle ("/twice", [&] (DovrikRequest *r) {
      first = dovrik_request_respond (r, 200, "text/plain", "one", -1, nullptr);
      second = dovrik_request_respond (r, 500, "text/plain", "two", -1, nullptr);
      return TRUE;
    });
  auto resp = svc ().request (cgi ("GET", "/twice"));
  EXPECT_TRUE (first);
  EXPECT_FALSE (second);
  EXPECT_EQ (resp.out, "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\none");
  EXPECT_EQ (logs ().texts (G_LOG_LEVEL_CRITICAL),
             std::vector<std::string> {assertion ("dovrik_request_respond", "!fcgi_answer_begun (conn)")});
}

// A deferred request whose web server left: the answer fails with the
// write error, as a write would, and the request is finished as usual.
TEST_F (RespondTest, DeferredRequestWhoseWebServerLeftFailsWithTheWriteError)
{
  DovrikRequest *deferred = nullptr;
  svc ().handle ("/later", [&] (DovrikRequest *r) {
      EXPECT_TRUE (dovrik_request_defer (r));
      deferred = r;
      return TRUE;
    });
  fcgitest::run_client ([&] {
      fcgitest::Connection conn (sock ());
      conn.send_request (cgi ("GET", "/later"));
      // Gone once the request is deferred.
      while (dovrik_get_counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED) == 0)
        std::this_thread::yield ();
      conn.close ();
    });
  ASSERT_TRUE (fcgitest::pump_until (
      [&] { return dovrik_get_counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED_HANGUPS) == 1; }));
  GError *error = nullptr;
  EXPECT_FALSE (dovrik_request_respond (deferred, 200, "text/plain", "late", -1, &error));
  EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE)) << fcgitest::error_text (error);
  EXPECT_STREQ (error != nullptr ? error->message : "", "Failed to write HTTP response: the web server left");
  g_clear_error (&error);
  dovrik_request_finish (deferred);
  EXPECT_EQ (logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
}

// ---- The rest of the path after the prefix that matched ---------------------

struct RestCase {
  const char *name;
  const char *uri;
  const char *served_by;  // the registration's key
  const char *rest;
};

std::ostream &
operator<< (std::ostream &os, const RestCase &c)
{
  return os << c.name;
}

const RestCase kRestCases[] = {
  {"exact_path", "/notes", "/notes", ""},
  {"exact_path_with_a_query", "/notes?all=1", "/notes", ""},
  {"prefix", "/notes/1", "/notes/", "1"},
  {"prefix_with_a_query", "/notes/1?x=y", "/notes/", "1"},
  {"the_prefix_itself", "/notes/", "/notes/", ""},
  {"double_slash_exact", "//notes", "/notes", ""},
  {"double_slash_prefix", "//notes/1", "/notes/", "1"},
  {"double_slash_nested", "//notes/archive/7", "/notes/archive/", "7"},
  {"nested_prefix", "/notes/archive/2024/3", "/notes/archive/", "2024/3"},
  {"shorter_than_the_nested_prefix", "/notes/archive", "/notes/", "archive"},
  {"beside_the_nested_prefix", "/notes/archived", "/notes/", "archived"},
  {"not_decoded", "/notes/a%2Fb", "/notes/", "a%2Fb"},
  {"root_prefix", "/other/x", "/", "other/x"},
  {"root_prefix_itself", "/", "/", ""},
  {"root_prefix_double_slash", "//other", "/", "other"},
  // Only one slash is dropped: the rest keeps what the lookup kept.
  {"triple_slash", "///notes/1", "/", "/notes/1"},
};

class PathRest : public fcgitest::ServiceTest,
                 public ::testing::WithParamInterface<RestCase> {};

gboolean
answer_rest (DovrikRequest *r, gpointer key)
{
  std::string out = std::string (static_cast<const char *> (key)) + "|" + dovrik_request_get_path_rest (r);
  return dovrik_request_respond (r, 200, "text/plain", out.data (), static_cast<gssize> (out.size ()), nullptr);
}

// The rest is counted in the path as it was looked up, so it always agrees
// with the registration that served the request.
TEST_P (PathRest, IsWhatFollowsTheMatchedPrefix)
{
  const RestCase &c = GetParam ();
  static const char *const exact[] = {"/notes"};
  static const char *const prefixes[] = {"/", "/notes/", "/notes/archive/"};
  for (const char *key : exact)
    ASSERT_TRUE (dovrik_add_path (svc ().ctx (), key, answer_rest, const_cast<char *> (key), nullptr));
  for (const char *key : prefixes)
    ASSERT_TRUE (dovrik_add_prefix (svc ().ctx (), key, answer_rest, const_cast<char *> (key), nullptr, nullptr));

  auto resp = svc ().request (cgi ("GET", c.uri));
  EXPECT_EQ (resp.body (), std::string (c.served_by) + "|" + c.rest);
}

INSTANTIATE_TEST_SUITE_P (Cases, PathRest, ::testing::ValuesIn (kRestCases), fcgitest::CaseName ());

// A deferred request keeps its rest until it is finished: here read on the
// main loop after the callback has returned.
TEST_F (RespondTest, PathRestLastsAsLongAsADeferredRequest)
{
  auto later = [] (DovrikRequest *r, gpointer) -> gboolean {
    EXPECT_TRUE (dovrik_request_defer (r));
    add_idle ([] (gpointer data) {
        auto *deferred = static_cast<DovrikRequest *> (data);
        answer_rest (deferred, const_cast<char *> ("later"));
        dovrik_request_finish (deferred);
        return G_SOURCE_REMOVE;
      }, r);
    return TRUE;
  };
  ASSERT_TRUE (dovrik_add_prefix (svc ().ctx (), "/notes/", later, nullptr, nullptr, nullptr));
  EXPECT_EQ (svc ().request (cgi ("GET", "//notes/a/b?c")).body (), "later|a/b");
}

// A record built by hand was never looked up: it has no rest.
TEST (PathRestArguments, HandBuiltRecordsAreRefused)
{
  fcgitest::LogCapture logs;
  DovrikRequestCtx inner = {nullptr};
  DovrikRequest hand = {};
  hand.ctx = &inner;
  EXPECT_EQ (dovrik_request_get_path_rest (nullptr), nullptr);
  EXPECT_EQ (dovrik_request_get_path_rest (&hand), nullptr);
  EXPECT_EQ (logs.texts (G_LOG_LEVEL_CRITICAL),
             (std::vector<std::string> {assertion ("dovrik_request_get_path_rest", "request"),
                                        assertion ("dovrik_request_get_path_rest", "priv")}));
}

}  // namespace
