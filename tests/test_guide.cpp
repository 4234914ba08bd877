/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The examples of docs/guide.md that no example program holds, built from
// the guide's own text (tests/guide-blocks.py), and served over a real
// socket: they must do what the guide says they do.  The "Over TCP" one
// is only compiled: it listens on an address of the guide's network.

#include "service_fixture.h"

#include <string>

extern "C" DovrikRequestCallback guide_reading_a_request (void);

namespace {

using fcgitest::cgi;
using fcgitest::Connection;

using GuideTest = fcgitest::ServiceTest;

// "Reading a request": the name from the query, escaped, and the body's
// length, counted in pieces; a malformed query string or a cut body is
// refused with the library's 400 page, never counted.
TEST_F (GuideTest, ReadingARequestGreetsAndCountsTheBody)
{
  DovrikRequestCallback greet = guide_reading_a_request ();
  ASSERT_TRUE (svc ().handle ("/greet", [greet] (DovrikRequest *r) { return greet (r, nullptr); }));

  const std::string body (40000, 'x');  // past one 16 KiB piece, and past one record
  auto named = svc ().request (cgi ("POST", "/greet?name=%3CAnn%3E",
                                    {{"QUERY_STRING", "name=%3CAnn%3E"},
                                     {"CONTENT_LENGTH", std::to_string (body.size ())}}),
                               body);
  EXPECT_EQ (named.out, "Status: 200 OK\r\nContent-Type: text/html\r\n\r\n"
                        "<p>Hello &lt;Ann&gt;, you sent 40000 bytes</p>\n");

  auto nobody = svc ().request (cgi ("GET", "/greet", {{"QUERY_STRING", ""}}));
  EXPECT_EQ (nobody.body (), "<p>Hello stranger, you sent 0 bytes</p>\n");

  auto malformed = svc ().request (cgi ("GET", "/greet?name", {{"QUERY_STRING", "name"}}));
  EXPECT_EQ (malformed.out, fcgitest::kPage400);

  // The body ends (an empty STDIN record) 7 bytes before its declared 10.
  auto cut = fcgitest::run_client ([&] {
      Connection c (sock ());
      c.send_begin ();
      c.send_params (cgi ("POST", "/greet", {{"QUERY_STRING", "name=Ann"},
                                             {"CONTENT_LENGTH", "10"}}));
      c.send_params_end ();
      c.send_stdin ("abc");
      c.send_stdin_end ();
      return c.read_response ();
    });
  EXPECT_TRUE (cut.got_end_request);
  EXPECT_EQ (cut.out, fcgitest::kPage400);
}

}  // namespace
