/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The request worker: the parameter checks and their order, the canned
 * pages byte for byte, how a request path becomes a lookup key, and what
 * follows a callback's answer. */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "service_fixture.h"

using namespace fcgitest;

namespace {


/* What a callback saw, copied out under a lock (it runs on a pool thread). */
struct Seen {
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  guint64 content_length = 0;
};

class Recorder {
 public:
  void record (DovrikRequest *r)
  {
    Seen s;
    s.method = r->method;
    s.path = r->path;
    if (r->content_type)
      s.content_type = r->content_type;
    s.content_length = r->content_length;
    std::lock_guard<std::mutex> lock (mutex_);
    seen_.push_back (s);
  }
  std::vector<Seen> seen () const
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

class WorkerTest : public ServiceTest {
 protected:
  void SetUp () override
  {
    ServiceTest::SetUp ();
    ASSERT_TRUE (svc ().handle ("/a", [this] (DovrikRequest *r) {
        rec_.record (r);
        return reply_ok (r, "a");
      }));
  }
  Recorder rec_;
};

} // namespace

TEST (CannedPages, HaveTheirExactSizes)
{
  /* Guards the literals above against an edit: the pages' lengths are part
   * of what a web server in front of us sees. */
  EXPECT_EQ (kPage400.size (), 295u);
  EXPECT_EQ (kPage413.size (), 270u);
}

/* ---- CONTENT_LENGTH ------------------------------------------------------ */

struct LengthCase {
  const char *name;
  std::optional<std::string> value;  /* nullopt: parameter absent */
  int status;                        /* 200: the callback ran */
  guint64 length;                    /* what the callback saw, or the parsed value */
};

/* Names a case in gtest's messages instead of dumping its bytes. */
inline void
PrintTo (const LengthCase &c, std::ostream *os)
{
  *os << c.name;
}

class ContentLength : public WorkerTest,
                      public ::testing::WithParamInterface<LengthCase> {};

TEST_P (ContentLength, IsCheckedBeforeDispatch)
{
  const LengthCase &c = GetParam ();
  Params extra;
  if (c.value)
    extra.push_back ({"CONTENT_LENGTH", *c.value});
  Response r = svc ().request (cgi ("POST", "/a", extra));
  ASSERT_TRUE (r.got_end_request);

  auto warnings = logs ().texts ();
  auto seen = rec_.seen ();
  switch (c.status)
    {
    case 200:
      EXPECT_EQ (r.out, "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\na");
      ASSERT_EQ (seen.size (), 1u);
      EXPECT_EQ (seen[0].content_length, c.length);
      EXPECT_TRUE (warnings.empty ());
      break;
    case 400:
      EXPECT_EQ (r.out, kPage400);
      EXPECT_TRUE (seen.empty ());
      EXPECT_EQ (warnings, std::vector<std::string>{
                               "Failed to parse content length in HTTP request"});
      break;
    case 413:
      EXPECT_EQ (r.out, kPage413);
      EXPECT_TRUE (seen.empty ());
      EXPECT_EQ (warnings,
                 std::vector<std::string>{
                     "The content length of the HTTP request is too big: Max content "
                     "length allowed is 10485760 the request has "
                     + std::to_string (c.length)});
      break;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Table, ContentLength,
    ::testing::Values (
        LengthCase{"Absent", std::nullopt, 200, 0},
        LengthCase{"Empty", "", 200, 0},
        LengthCase{"One", "1", 200, 1},
        LengthCase{"LeadingZeros", "007", 200, 7},
        LengthCase{"ExactlyTheLimit", "10485760", 200, 10485760},
        /* Web servers declare an empty body as "0" (lighttpd for every
         * request without one). */
        LengthCase{"ZeroWrittenOut", "0", 200, 0},
        LengthCase{"ManyZeros", "000", 200, 0},
        /* ASCII digits and nothing else: no blank, sign or other base, on
         * either side. */
        LengthCase{"LeadingBlank", " 5", 400, 0},
        LengthCase{"LeadingTab", "\t5", 400, 0},
        LengthCase{"PlusSign", "+5", 400, 0},
        LengthCase{"TrailingBlank", "5 ", 400, 0},
        LengthCase{"TrailingLetters", "5x", 400, 0},
        LengthCase{"NoDigits", "abc", 400, 0},
        LengthCase{"OnlyABlank", " ", 400, 0},
        LengthCase{"Hexadecimal", "0x10", 400, 0},
        LengthCase{"HexadecimalFive", "0x5", 400, 0},
        LengthCase{"Exponent", "1e3", 400, 0},
        LengthCase{"Fraction", "5.0", 400, 0},
        LengthCase{"MinusOne", "-1", 400, 0},
        LengthCase{"MinusFive", "-5", 400, 0},
        LengthCase{"MinusZero", "-0", 400, 0},
        LengthCase{"OneOverTheLimit", "10485761", 413, 10485761},
        LengthCase{"BeyondSixtyFourBits", "99999999999999999999999", 413,
                   G_MAXUINT64},
        LengthCase{"ThirtyDigits", "123456789012345678901234567890", 413,
                   G_MAXUINT64}),
    fcgitest::CaseName ());

/* ---- Method and URI -------------------------------------------------------- */

struct MissingCase {
  const char *name;
  Params params;
  const char *warning;
};

/* Names a case in gtest's messages instead of dumping its bytes. */
inline void
PrintTo (const MissingCase &c, std::ostream *os)
{
  *os << c.name;
}

class MissingParameter : public WorkerTest,
                         public ::testing::WithParamInterface<MissingCase> {};

TEST_P (MissingParameter, GetsThe400PageAndOneWarning)
{
  Response r = svc ().request (GetParam ().params);
  ASSERT_TRUE (r.got_end_request);
  EXPECT_EQ (r.out, kPage400);
  EXPECT_TRUE (r.err.empty ());
  EXPECT_TRUE (rec_.seen ().empty ());
  EXPECT_EQ (logs ().texts (), std::vector<std::string>{GetParam ().warning});
}

INSTANTIATE_TEST_SUITE_P (
    Table, MissingParameter,
    ::testing::Values (
        MissingCase{"NoMethod", {{"REQUEST_URI", "/a"}},
                    "HTTP request does not contain a request method"},
        MissingCase{"EmptyMethod", {{"REQUEST_METHOD", ""}, {"REQUEST_URI", "/a"}},
                    "HTTP request does not contain a request method"},
        MissingCase{"NoUri", {{"REQUEST_METHOD", "GET"}},
                    "HTTP request does not contain a request URI"},
        MissingCase{"EmptyUri", {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", ""}},
                    "HTTP request does not contain a request URI"},
        /* The checks stop at the first failure. */
        MissingCase{"NeitherMethodNorUri", {{"CONTENT_LENGTH", "x"}},
                    "HTTP request does not contain a request method"},
        MissingCase{"NoUriBeforeBadLength",
                    {{"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", "x"}},
                    "HTTP request does not contain a request URI"}),
    fcgitest::CaseName ());

TEST_F (WorkerTest, PassesMethodAndContentTypeThroughUnchanged)
{
  svc ().request (cgi ("BREW", "/a"));
  svc ().request (cgi ("GET", "/a", {{"CONTENT_TYPE", ""}}));
  svc ().request (cgi ("POST", "/a", {{"CONTENT_TYPE", "text/x; charset=\xff"}}));
  auto seen = rec_.seen ();
  ASSERT_EQ (seen.size (), 3u);
  EXPECT_EQ (seen[0].method, "BREW");
  EXPECT_FALSE (seen[0].content_type.has_value ()) << "absent must be NULL, not \"\"";
  EXPECT_EQ (seen[1].content_type, std::optional<std::string> (""));
  EXPECT_EQ (seen[2].content_type, std::optional<std::string> ("text/x; charset=\xff"));
  EXPECT_TRUE (logs ().texts ().empty ());
}

TEST_F (WorkerTest, ReadsParametersWithFourByteLengths)
{
  /* Names and values of 128 bytes or more need the four-byte length form;
   * web servers may also use it for short ones. */
  std::string long_path = "/" + std::string (300, 'p');
  ASSERT_TRUE (svc ().handle (long_path, [this] (DovrikRequest *r) {
      rec_.record (r);
      return reply_ok (r, "long");
    }));
  Options forced;
  forced.long_lengths = true;
  Response r1 = svc ().request (cgi ("GET", long_path + "?" + std::string (200, 'q'),
                                     {{"HTTP_X_" + std::string (200, 'N'), "v"}}));
  Response r2 = svc ().request (cgi ("GET", "/a"), {}, forced);
  EXPECT_EQ (r1.body (), "long");
  EXPECT_EQ (r2.body (), "a");
  auto seen = rec_.seen ();
  ASSERT_EQ (seen.size (), 2u);
  EXPECT_EQ (seen[0].path, long_path);
}

/* ---- Paths ------------------------------------------------------------------ */

struct PathCase {
  const char *name;
  const char *uri;
  bool reaches;       /* the callback of /a runs */
  const char *path;   /* request->path it sees */
};

/* Names a case in gtest's messages instead of dumping its bytes. */
inline void
PrintTo (const PathCase &c, std::ostream *os)
{
  *os << c.name;
}

class PathExtraction : public WorkerTest,
                       public ::testing::WithParamInterface<PathCase> {};

TEST_P (PathExtraction, FindsTheCallback)
{
  const PathCase &c = GetParam ();
  Response r = svc ().request (cgi ("GET", c.uri));
  ASSERT_TRUE (r.got_end_request);
  auto seen = rec_.seen ();
  if (c.reaches)
    {
      ASSERT_EQ (seen.size (), 1u);
      EXPECT_EQ (seen[0].path, c.path);
      EXPECT_EQ (r.body (), "a");
    }
  else
    {
      EXPECT_TRUE (seen.empty ());
      EXPECT_EQ (r.out, kPage400);
    }
  /* An unregistered path is an ordinary answer, not trouble to log. */
  EXPECT_TRUE (logs ().texts ().empty ());
}

INSTANTIATE_TEST_SUITE_P (
    Table, PathExtraction,
    ::testing::Values (
        PathCase{"Plain", "/a", true, "/a"},
        PathCase{"QueryCut", "/a?x=1&y=2", true, "/a"},
        PathCase{"EmptyQuery", "/a?", true, "/a"},
        PathCase{"CutAtFirstQuestionMark", "/a??b?c", true, "/a"},
        PathCase{"DoubleSlashLookedUpWithOne", "//a", true, "//a"},
        PathCase{"DoubleSlashWithQuery", "//a?x", true, "//a"},
        PathCase{"TripleSlashLookedUpWithTwo", "///a", false, nullptr},
        PathCase{"TrailingSlash", "/a/", false, nullptr},
        PathCase{"CaseCounts", "/A", false, nullptr},
        PathCase{"NotDecoded", "/%61", false, nullptr},
        PathCase{"NoLeadingSlash", "a", false, nullptr},
        PathCase{"Unregistered", "/b", false, nullptr}),
    fcgitest::CaseName ());

/* A URI whose path part is empty names no callback: the 400 page, said
 * as such, and no failed check anywhere inside the library. */
class EmptyPath : public WorkerTest,
                  public ::testing::WithParamInterface<const char *> {};

TEST_P (EmptyPath, GetsThe400PageWithoutACritical)
{
  Response r = svc ().request (cgi ("GET", GetParam ()));
  ASSERT_TRUE (r.got_end_request);
  EXPECT_EQ (r.out, kPage400);
  EXPECT_TRUE (rec_.seen ().empty ());
  auto lines = logs ().lines ();
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_EQ (lines[0].level, G_LOG_LEVEL_WARNING);
  EXPECT_EQ (lines[0].text, "HTTP request URI has an empty path");
  EXPECT_TRUE (logs ().texts (G_LOG_LEVEL_CRITICAL).empty ());
}

INSTANTIATE_TEST_SUITE_P (
    Table, EmptyPath, ::testing::Values ("?x=1", "?", "??", "?/a"),
    [] (const ::testing::TestParamInfo<const char *> &i) {
      return std::string (i.index == 0 ? "QueryOnly" : i.index == 1 ? "QuestionMarkOnly"
                          : i.index == 2 ? "TwoQuestionMarks" : "PathAfterTheQuestionMark");
    });

/* ---- After the callback ------------------------------------------------------ */

TEST_F (WorkerTest, CallbackResultDecidesWhetherThe400PageFollows)
{
  const std::string own = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nmine";
  ASSERT_TRUE (svc ().handle ("/false", [&] (DovrikRequest *r) {
      dovrik_write_response (r, own.c_str (), -1, nullptr);
      return FALSE;
    }));
  ASSERT_TRUE (svc ().handle ("/silent", [] (DovrikRequest *) { return TRUE; }));
  ASSERT_TRUE (svc ().handle ("/other-true", [&] (DovrikRequest *r) {
      dovrik_write_response (r, own.c_str (), -1, nullptr);
      return 7; /* any non-zero value counts as handled */
    }));

  Response f = svc ().request (cgi ("GET", "/false"));
  EXPECT_EQ (f.out, own + kPage400);
  Response s = svc ().request (cgi ("GET", "/silent"));
  EXPECT_TRUE (s.got_end_request);
  EXPECT_EQ (s.out, "");
  Response t = svc ().request (cgi ("GET", "/other-true"));
  EXPECT_EQ (t.out, own);
  EXPECT_TRUE (logs ().texts ().empty ());
}

TEST_F (WorkerTest, EveryAnswerEndsTheRequestCleanly)
{
  /* Whatever the outcome, the web server gets END_REQUEST with
   * FCGI_REQUEST_COMPLETE and no stderr. */
  for (const Params &p : {cgi ("GET", "/a"), cgi ("GET", "/nothing"),
                          cgi ("GET", "/a", {{"CONTENT_LENGTH", "x"}}),
                          cgi ("GET", "/a", {{"CONTENT_LENGTH", "10485761"}}),
                          Params{{"REQUEST_URI", "/a"}}})
    {
      Response r = svc ().request (p);
      EXPECT_TRUE (r.got_end_request);
      EXPECT_EQ (r.protocol_status, 0);
      EXPECT_EQ (r.app_status, 0u);
      EXPECT_TRUE (r.err.empty ());
      EXPECT_NE (r.status (), 0);
    }
}
