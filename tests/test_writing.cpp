/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Response writing: the argument contract, byte-exact output, and writes to
 * a web server that has hung up (no SIGPIPE death, code 10). */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "child_process.h"
#include "service_fixture.h"

using namespace fcgitest;

namespace {

using WritingTest = ServiceTest;

} // namespace

// Runs all cases inside one callback on one request, storing each result, and checks them
// afterwards in the test body. Results and cases share their index, and the expected log lines are
// built in the same order.
TEST_F (WritingTest, ArgumentContract)
{
  struct Case {
    const char *name;
    bool null_request;
    const char *buffer;
    gint len;
    gssize result;
    // The text of the failed condition, which assertion() turns into the full log line.
    const char *warning; /* nullptr: no warning */
  };
  // Exactly five bytes with no terminator after the 'z', so this buffer may only be passed with
  // its length, never with -1.
  static const char with_nul[5] = {'x', '\0', 'y', '\0', 'z'};
  // The last two rows fix the order of the checks: with a null buffer and length 0 the complaint
  // is about the buffer, and with a null request as well it is about the request.
  const Case cases[] = {
      {"nul-terminated string", false, "abc", -1, 3, nullptr},
      {"empty string", false, "", -1, 0, nullptr},
      {"counted bytes with NULs", false, with_nul, 5, 5, nullptr},
      {"zero length", false, "abc", 0, -1, "buffer_len != 0"},
      {"minus two", false, "abc", -2, -1, "buffer_len >= -1"},
      {"most negative", false, "abc", INT_MIN, -1, "buffer_len >= -1"},
      {"null buffer", false, nullptr, 3, -1, "buffer"},
      {"null buffer, zero length", false, nullptr, 0, -1, "buffer"},
      {"null request and buffer", true, nullptr, 0, -1, "request"},
  };

  std::mutex m;
  // Owns the errors: they are made or received in the callback and freed in the checking loop
  // below.
  std::vector<std::pair<gssize, GError *>> results;
  ASSERT_TRUE (svc ().handle ("/w", [&] (DovrikRequest *r) {
      for (const Case &c : cases)
        {
          /* An error already set must survive a refused call untouched. */
          GError *error = c.warning ? g_error_new_literal (G_FILE_ERROR, 1, "before")
                                    : nullptr;
          // Accepted calls start with a NULL error, which must still be NULL afterwards. Refused
          // calls get one that is already set.
          gssize n = dovrik_write_response (c.null_request ? nullptr : r, c.buffer, c.len,
                                            &error);
          std::lock_guard<std::mutex> lock (m);
          results.emplace_back (n, error);
        }
      return TRUE;
    }));
  Response resp = svc ().request (cgi ("GET", "/w"));
  ASSERT_TRUE (resp.got_end_request);
  /* Only the accepted writes reach the web server, nothing else. */
  EXPECT_EQ (resp.out, std::string ("abc") + std::string (with_nul, 5));

  std::vector<std::string> expected_logs;
  // Has to stop the test on a mismatch, since the loop below indexes both by i.
  ASSERT_EQ (results.size (), std::size (cases));
  for (std::size_t i = 0; i < std::size (cases); i++)
    {
      const Case &c = cases[i];
      SCOPED_TRACE (c.name);
      EXPECT_EQ (results[i].first, c.result);
      if (c.warning)
        {
          expected_logs.push_back (assertion ("dovrik_write_response", c.warning));
          ASSERT_NE (results[i].second, nullptr);
          EXPECT_STREQ (results[i].second->message, "before");
        }
      else
        EXPECT_EQ (results[i].second, nullptr);
      g_clear_error (&results[i].second);
    }
  auto lines = logs ().lines ();
  // The three accepted cases add nothing to the log, so the six refused ones must give exactly six
  // lines.
  ASSERT_EQ (lines.size (), expected_logs.size ());
  for (std::size_t i = 0; i < lines.size (); i++)
    {
      EXPECT_EQ (lines[i].level, G_LOG_LEVEL_CRITICAL);
      EXPECT_EQ (lines[i].text, expected_logs[i]);
    }
}

TEST_F (WritingTest, HandBuiltRequestsAreCheckedFieldByField)
{
  // The empty braces set every pointer to null. The calls also pass a null buffer and length 0, so
  // the log shows that the request's fields are checked before the other arguments.
  DovrikRequest no_ctx{};
  DovrikRequestCtx empty{};
  DovrikRequest no_fcgx{};
  no_fcgx.ctx = &empty;
  EXPECT_EQ (dovrik_write_response (&no_ctx, nullptr, 0, nullptr), -1);
  EXPECT_EQ (dovrik_write_response (&no_fcgx, nullptr, 0, nullptr), -1);
  EXPECT_EQ (logs ().texts (),
             (std::vector<std::string>{
                 assertion ("dovrik_write_response", "request->ctx"),
                 assertion ("dovrik_write_response", "request->ctx->fcgx_request")}));
}

TEST_F (WritingTest, BytesArriveExactlyAsWrittenInOrder)
{
  const std::string head = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  std::string big (1 << 20, '\0');
  // i * 7 alone would repeat every 256 bytes and hide a lost or doubled block of that size. The i
  // / 251 term shifts the pattern: byte 0 is 0, but byte 256 is 1792 + 1, which is 1 after the cut
  // to a char.
  for (std::size_t i = 0; i < big.size (); i++)
    big[i] = static_cast<char> (i * 7 + i / 251);

  // Atomic because the callback stores it on another thread than the one that checks it.
  std::atomic<gssize> big_result{0};
  ASSERT_TRUE (svc ().handle ("/two", [&] (DovrikRequest *r) {
      dovrik_write_response (r, head.c_str (), -1, nullptr);
      dovrik_write_response (r, "body", 4, nullptr);
      return TRUE;
    }));
  ASSERT_TRUE (svc ().handle ("/pieces", [&] (DovrikRequest *r) {
      /* Many one-byte writes, then one larger than the stream's buffer. */
      for (char ch : head)
        dovrik_write_response (r, &ch, 1, nullptr);
      big_result = dovrik_write_response (r, big.data (), static_cast<gint> (big.size ()),
                                          nullptr);
      return TRUE;
    }));

  Response two = svc ().request (cgi ("GET", "/two"));
  EXPECT_EQ (two.out, head + "body");
  EXPECT_TRUE (two.err.empty ());

  Response pieces = svc ().request (cgi ("GET", "/pieces"));
  EXPECT_EQ (big_result, static_cast<gssize> (big.size ()));
  // 44 bytes of head and 1048576 of body, 1048620 in all. The size is compared first, so a short
  // answer is told apart from a garbled one.
  EXPECT_EQ (pieces.out.size (), head.size () + big.size ());
  // A plain comparison in EXPECT_TRUE keeps a failure from printing both megabyte strings.
  EXPECT_TRUE (pieces.out == head + big) << "the bytes differ";
  EXPECT_TRUE (logs ().texts ().empty ());
}

namespace {

/* Writes until the web server is gone; reports what the failing write
 * gave. */
struct HungUpWriter {
  // Guards the fields the callback fills in; done is set under the same lock as the results, so
  // whoever sees it true also sees them.
  std::mutex m;
  bool done = false;
  gssize result = 0;
  int code = -1;
  std::string message;
  // False makes the callback pass a NULL GError pointer, so that failing without an error to fill
  // in is covered too. Set it before the first request.
  bool with_error = true;

  gboolean
  operator() (DovrikRequest *r)
  {
    static char chunk[8192];
    memset (chunk, 'w', sizeof chunk);
    GError *error = nullptr;
    gssize n = 0;
    // Output is buffered on the way, so writes can still succeed after the peer has gone; the loop
    // goes on until one fails. The bound of 100000 chunks, about 819 MB, ends it if none does, and
    // result then stays positive and fails the test.
    for (int i = 0; i < 100000 && n >= 0; i++)
      n = dovrik_write_response (r, chunk, sizeof chunk, with_error ? &error : nullptr);
    std::lock_guard<std::mutex> lock (m);
    result = n;
    if (error)
      {
        code = error->code;
        message = error->message;
        EXPECT_EQ (error->domain, DOVRIK_ERROR);
      }
    g_clear_error (&error);
    done = true;
    return TRUE;
  }
};

/* Plays a web server that reads the first bytes of the answer and hangs
 * up while the callback is still writing. */
void
hang_up_after_first_output (const std::string &sock, const Params &params)
{
  // A failed ASSERT leaves only this function, not the calling test.
  Connection c (sock);
  ASSERT_TRUE (c.connected ());
  ASSERT_TRUE (c.send_request (params));
  char buf[16];
  // Waiting for at least one byte proves that the callback has begun to write before the
  // connection closes. At most 16 bytes are taken, so more of the answer may be left unread.
  ASSERT_GT (recv (c.fd (), buf, sizeof buf, 0), 0);
  c.close ();
}

} // namespace

TEST_F (WritingTest, WriteToAPeerThatHungUpFailsWithCode10)
{
  HungUpWriter with_error, without_error;
  without_error.with_error = false;
  // The writer holds a mutex and cannot be copied, so the lambdas refer to it; both writers must
  // outlive the requests.
  ASSERT_TRUE (svc ().handle ("/e", [&] (DovrikRequest *r) { return with_error (r); }));
  ASSERT_TRUE (svc ().handle ("/n", [&] (DovrikRequest *r) { return without_error (r); }));

  for (HungUpWriter *w : {&with_error, &without_error})
    {
      run_client ([&] { hang_up_after_first_output (sock (), cgi ("GET", w == &with_error ? "/e" : "/n")); });
      // The client leaves without waiting for an end of the request, so the callback's own flag is
      // the only sign that it has finished.
      ASSERT_TRUE (pump_until ([&] {
          std::lock_guard<std::mutex> lock (w->m);
          return w->done;
        }));
      std::lock_guard<std::mutex> lock (w->m);
      EXPECT_LT (w->result, 0);
    }
  EXPECT_EQ (with_error.code, DOVRIK_ERROR_WRITE);
  /* Which of the two the kernel reports depends on whether unread data was
   * left behind; both are the system's own words. */
  EXPECT_TRUE (with_error.message == std::string ("Failed to write HTTP response: ")
                                         + g_strerror (EPIPE)
               || with_error.message == std::string ("Failed to write HTTP response: ")
                                            + g_strerror (ECONNRESET))
      << with_error.message;
  EXPECT_TRUE (logs ().texts ().empty ()) << "a failed write is the callback's to report";

  /* The service goes on serving. */
  ASSERT_TRUE (svc ().handle ("/ok", [] (DovrikRequest *r) { return reply_ok (r, "ok"); }));
  EXPECT_EQ (svc ().request (cgi ("GET", "/ok")).body (), "ok");
}

TEST (WritingProcess, HungUpPeerDoesNotKillAServiceWithDefaultSigpipe)
{
  /* A fresh process whose SIGPIPE is at its default when it first creates a
   * context: libfcgi's first initialisation is what makes the signal
   * harmless, and nothing of ours may undo that. */
  const char *child = g_getenv ("DOVRIK_TEST_CHILD");
  ASSERT_NE (child, nullptr) << "set DOVRIK_TEST_CHILD to the dovrik_child program";
  TempDir dir;
  std::string sock = dir / "s.sock";
  ChildProcess p ({child, "sigpipe", sock});
  ASSERT_TRUE (p.started ());
  // The child's "ready" line has to come first, or the client might connect before the socket
  // exists.
  ASSERT_EQ (p.read_line (), "ready");

  hang_up_after_first_output (sock, cgi ("GET", "/write"));
  std::string result = p.read_line ();
  int status = p.wait ();
  ASSERT_NE (status, -1) << "the child did not finish";
  // Checked ahead of WIFEXITED, which is false for any signal, so that a SIGPIPE death gets its
  // own message.
  EXPECT_FALSE (WIFSIGNALED (status) && WTERMSIG (status) == SIGPIPE)
      << "the service was killed by SIGPIPE";
  ASSERT_TRUE (WIFEXITED (status)) << "status " << status;
  EXPECT_EQ (WEXITSTATUS (status), 0);
  EXPECT_EQ (result.compare (0, 7, "result "), 0) << result;
  // The 10 is DOVRIK_ERROR_WRITE. A line such as "result -1 10 Failed to write HTTP response:
  // Broken pipe" passes; the system's text after the colon is left open.
  EXPECT_NE (result.find (" 10 Failed to write HTTP response: "), std::string::npos) << result;
}
