/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The library behind real web servers: nginx (with kept connections off and
// on) and lighttpd, each a child process on a free loopback port, talking to
// a service that runs in this process.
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
    service_ = std::make_unique<Service> (dir_ / "svc.sock", max_threads);
    ASSERT_TRUE (service_->ok ()) << service_->error ();
    server_ = make_server (GetParam (), service_->socket_file ());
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
      if (c.request.target.rfind ("/echo", 0) == 0)
        {
          EXPECT_EQ (r.header ("Content-Type"), "application/x-test");
          EXPECT_EQ (r.header ("X-Id"), "5");
        }
    }
}

TEST_P (ServedTest, DeclaredBodyAboveTheLimitGets413)
{
  start (2);
  // The servers' own limits are raised above 10485760, so the first body
  // they pass on that is too long meets the library's check.
  for (size_t size : { size_t (10485760), size_t (10485761) })
    {
      SCOPED_TRACE (size);
      HttpRequest r { "POST", "/body?id=9&mode=read", std::string (size, 'x'), "application/octet-stream", -1 };
      HttpResponse resp = http_fetch (server_->port (), r, 120000);
      if (size == 10485760)
        {
          ASSERT_EQ (resp.status, 200) << resp.error << resp.body;
          EXPECT_EQ (resp.body, "id=9 read=10485760\n");
        }
      else
        {
          ASSERT_EQ (resp.status, 413) << resp.error << resp.body;
          EXPECT_EQ (resp.body, kPage413Body);
        }
    }
  // And the service still answers.
  HttpResponse after = get ("/q?id=2&name=after");
  EXPECT_EQ (after.status, 200) << after.error;
  EXPECT_EQ (after.body, expected_q (2, "GET", "after"));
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

INSTANTIATE_TEST_SUITE_P (Servers, ServedTest,
                          ::testing::Values (ServerKind::NginxKeepOff, ServerKind::NginxKeepOn,
                                             ServerKind::Lighttpd),
                          [] (const ::testing::TestParamInfo<ServerKind> &p) { return server_kind_name (p.param); });

}  // namespace
