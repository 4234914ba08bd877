/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The library behind real web servers: nginx (with kept connections off and
// on), lighttpd and Apache (with reused connections off and on), each a
// child process on a free loopback port, talking to a service that runs in
// this process.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

using namespace e2e;

namespace {

std::string
random_bytes (size_t n, unsigned seed)
{
  std::mt19937 gen (seed);
  std::string s (n, '\0');
  for (auto &c : s)
    c = static_cast<char> (gen () & 0xff);
  return s;
}

// One web server in front of one in-process service.
class ServedTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void start (int max_threads)
  {
    // The server first, since it says which group the socket must have.
    server_ = make_server (GetParam (), dir_ / "svc.sock");
    service_ = std::make_unique<Service> (dir_ / "svc.sock", max_threads, server_->socket_group ());
    ASSERT_TRUE (service_->ok ()) << service_->error ();
    ASSERT_TRUE (server_->start ()) << server_->error ();
  }
  void TearDown () override
  {
    if (server_)
      server_->stop ();
    if (service_)
      service_->stop ();
  }
  HttpResponse get (const std::string &target)
  {
    HttpRequest r;
    r.target = target;
    return http_fetch (server_->port (), r);
  }
  // The service answers a GET sent right after a request whose answer
  // may have come before the web server had sent all of its body (the
  // library refused it, or its callback left the body unread).  Apache with
  // enablereuse=on then stops sending the old body and sends this request
  // on the same connection, right behind the last STDIN record it sent.
  void expect_next_answered (int id)
  {
    const std::string target = "/q?id=" + std::to_string (id) + "&name=next";
    HttpResponse next = get (target);
    EXPECT_EQ (next.status, 200) << next.error << next.body;
    EXPECT_EQ (next.body, expected_q (id, "GET", "next"));
  }

  TempDir dir_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<WebServer> server_;
};

struct Case {
  const char *what;
  HttpRequest request;
  int status;
  std::string body;
};

// The same request with its body sent chunked.
HttpRequest
chunked (HttpRequest request)
{
  request.chunked = true;
  return request;
}

TEST_P (ServedTest, AnswersEachKindOfRequest)
{
  start (4);
  const std::string mib = random_bytes (1 << 20, 7);
  const std::string partial = "partial\n";
  const Case cases[] = {
    { "GET with a decoded query", { "GET", "/q?id=17&name=J%C3%BCrgen%20%26%20Co", "", "", -1 },
      200, expected_q (17, "GET", "J\xc3\xbcrgen & Co") },
    { "POST without reading the body", { "POST", "/q?id=3&name=x", "abc", "text/plain", -1 },
      200, expected_q (3, "POST", "x") },
    { "1 MiB echoed byte for byte", { "POST", "/echo?id=5", mib, "application/x-test", -1 },
      200, mib },
    // Every server reads a chunked body whole before it passes it on
    // (Apache because of proxy-sendcl), declaring its length.
    { "1 MiB sent chunked, echoed byte for byte",
      chunked ({ "POST", "/echo?id=6", mib, "application/x-test", -1 }), 200, mib },
    { "unregistered path", { "GET", "/nowhere?id=1", "", "", -1 }, 400, kPage400Body },
    { "path matched exactly, no decoding", { "GET", "/%71?id=1", "", "", -1 }, 400, kPage400Body },
    { "malformed query, callback returns FALSE", { "GET", "/q?id=1&id=2", "", "", -1 },
      400, kPage400Body },
    { "FALSE after nothing written", { "GET", "/false?mode=empty", "", "", -1 }, 400, kPage400Body },
    // The 400 page follows the callback's own output, head and all.
    { "FALSE after a whole response", { "GET", "/false?mode=full", "", "", -1 },
      200, partial + "Status: 400 Bad Request\r\nContent-Type: text/html\r\n\r\n" + kPage400Body },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.what);
      HttpResponse r = http_fetch (server_->port (), c.request);
      ASSERT_EQ (r.status, c.status) << r.error << r.body;
      EXPECT_TRUE (r.body == c.body) << "body of " << r.body.size () << " bytes differs";
      const std::string &target = c.request.target;
      if (target.rfind ("/echo", 0) == 0)
        {
          EXPECT_EQ (r.header ("Content-Type"), c.request.content_type);
          EXPECT_EQ (r.header ("X-Id"), target.substr (target.find ("id=") + 3));
        }
    }
}

TEST_P (ServedTest, DeclaredBodyAboveTheLimitGets413)
{
  start (2);
  // The servers' own limits are raised above 10485760 (Apache has none
  // for what it proxies), so the first body they pass on that is too long
  // meets the library's check.  A chunked
  // body is read whole by each server and declared (Apache: proxy-sendcl),
  // so the same check meets it.
  const struct {
    const char *what;
    size_t size;
    bool chunked;
    int status;
  } cases[] = {
    { "at the limit", 10485760, false, 200 },
    { "one byte over", 10485761, false, 413 },
    { "at the limit, chunked", 10485760, true, 200 },
    { "one byte over, chunked", 10485761, true, 413 },
  };
  int id = 1;
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.what);
      HttpRequest r { "POST", "/body?id=9&mode=read", std::string (c.size, 'x'), "application/octet-stream", -1 };
      r.chunked = c.chunked;
      HttpResponse resp = http_fetch (server_->port (), r, 120000);
      ASSERT_EQ (resp.status, c.status) << resp.error << resp.body;
      EXPECT_EQ (resp.body, c.status == 200 ? "id=9 read=" + std::to_string (c.size) + "\n"
                                           : std::string (kPage413Body));
      // And the service still answers.  The 413 goes out before the body
      // has come.
      expect_next_answered (id++);
    }
}

// A callback that answers without reading all of a body the web server is
// still sending: the rest is drained and the next request is served.
TEST_P (ServedTest, RequestAfterABodyLeftUnreadIsAnswered)
{
  start (2);
  const std::string body (2 << 20, 'u');
  const struct {
    const char *what;
    const char *mode;
    const char *read;
  } cases[] = {
    { "none of it read", "ignore", "0" },
    { "half of it read", "half", "1048576" },
  };
  int id = 1;
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.what);
      HttpRequest r { "POST", "/body?id=" + std::to_string (id) + "&mode=" + c.mode, body, "text/plain", -1 };
      HttpResponse resp = http_fetch (server_->port (), r);
      ASSERT_EQ (resp.status, 200) << resp.error << resp.body;
      EXPECT_EQ (resp.body, "id=" + std::to_string (id) + " read=" + c.read + "\n");
      expect_next_answered (100 + id);
      id++;
    }
}

TEST_P (ServedTest, EightAtATimeAllAnswered)
{
  start (16);
  std::atomic<int> good { 0 };
  std::mutex lock;
  std::vector<std::string> bad;
  run_parallel (8, 200, [&] (int i) {
    HttpResponse r;
    std::string want;
    if (i % 2)
      {
        r = get ("/q?id=" + std::to_string (i) + "&name=n" + std::to_string (i));
        want = expected_q (i, "GET", "n" + std::to_string (i));
      }
    else
      {
        want = random_bytes (1000 + 37 * i, i);
        r = http_fetch (server_->port (), { "POST", "/echo?id=" + std::to_string (i), want, "a/b", -1 });
      }
    if (r.status == 200 && r.body == want)
      good++;
    else
      {
        std::lock_guard<std::mutex> g (lock);
        bad.push_back (std::to_string (i) + ": " + std::to_string (r.status) + " " + r.error);
      }
  });
  EXPECT_EQ (good.load (), 200);
  for (const auto &b : bad)
    ADD_FAILURE () << b;
}

// Far more requests at once than two threads and a queue of 8 take: each is
// answered correctly or refused by the web server, never answered with
// another request's response, and the service is fine afterwards.
TEST_P (ServedTest, BurstBeyondTheLimitsIsAnsweredOrRefused)
{
  start (2);
  const int dropped_before = dropped_requests ();
  std::mutex lock;
  std::map<int, int> statuses;
  std::vector<std::string> wrong;
  run_parallel (64, 64, [&] (int i) {
    HttpResponse r = get ("/slow?id=" + std::to_string (i) + "&name=b");
    std::lock_guard<std::mutex> g (lock);
    statuses[r.status]++;
    if (r.status == 200 && r.body != expected_q (i, "GET", "b"))
      wrong.push_back (std::to_string (i) + " got " + r.body);
    else if (r.status != 200 && !server_->is_refusal (r.status))
      wrong.push_back (std::to_string (i) + ": status " + std::to_string (r.status) + " " + r.error);
  });
  for (const auto &w : wrong)
    ADD_FAILURE () << w;
  if (!wrong.empty ())
    ADD_FAILURE () << server_->name () << " log:\n" << server_->log ();
  std::string summary;
  for (const auto &s : statuses)
    summary += " " + std::to_string (s.first) + "x" + std::to_string (s.second);
  summary += ", dropped by the queue rule: " + std::to_string (dropped_requests () - dropped_before);
  RecordProperty ("statuses", summary);
  EXPECT_GT (statuses[200], 0) << summary;

  // A server may hold a refused backend back for a moment (lighttpd does
  // for its disable-time); the service itself must answer again.
  HttpResponse r;
  wait_until ([&] {
    r = get ("/q?id=99&name=after");
    return r.status == 200;
  }, 15000);
  EXPECT_EQ (r.status, 200) << r.error << summary;
  EXPECT_EQ (r.body, expected_q (99, "GET", "after"));
}

// A streamed answer passes through as it is made: each event the service
// flushes reaches the client before the next one is written, 100 ms later,
// rather than all of them when the answer ends.  nginx takes that from the
// answer's `X-Accel-Buffering: no`; Apache and lighttpd from their own
// settings (flushpackets=on, server.stream-response-body), which the kit's
// deployments carry as docs/deploying.md shows them.
TEST_P (ServedTest, StreamedEventsArriveAsTheyAreWritten)
{
  start (2);
  std::string error;
  const std::vector<StreamedEvent> events = fetch_events (server_->port (), "/events?count=3", 3, 10000, &error);
  ASSERT_EQ (events.size (), 3u) << error << "\n" << server_->log ();
  for (size_t i = 0; i < events.size (); i++)
    {
      SCOPED_TRACE ("event " + std::to_string (i));
      EXPECT_EQ (events[i].id, static_cast<long> (i));
      // Never before it was written: the two clocks are one.
      EXPECT_GE (events[i].arrived_ms, static_cast<double> (events[i].written_ms));
      if (i + 1 < events.size ())
        {
          EXPECT_LT (events[i].arrived_ms, static_cast<double> (events[i + 1].written_ms))
              << "came only with the next event";
        }
    }
  const double gap = events[1].arrived_ms - events[0].arrived_ms;
  EXPECT_GT (gap, 50) << "the first two events came together";
  EXPECT_LT (gap, 1000);
  // The stream ended with its last event, and the service goes on.
  EXPECT_TRUE (wait_until ([&] { return dovrik_get_counter (service_->ctx (), DOVRIK_COUNTER_DEFERRED) == 0; },
                           5000));
  expect_next_answered (1);
}

INSTANTIATE_TEST_SUITE_P (Servers, ServedTest,
                          ::testing::Values (ServerKind::NginxKeepOff, ServerKind::NginxKeepOn,
                                             ServerKind::Lighttpd, ServerKind::ApacheReuseOff,
                                             ServerKind::ApacheReuseOn),
                          [] (const ::testing::TestParamInfo<ServerKind> &p) { return server_kind_name (p.param); });

}  // namespace
