/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Long runs through nginx, with kept FastCGI connections off and on: every
// answer right, and the service's descriptors bounded by nginx's pool and
// back where they started once nginx is gone.  The service runs in this
// process, so its descriptors are this process's.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "service_fixture.h"

using namespace e2e;
using fcgitest::open_fd_count;

namespace {

constexpr int kPool = 8;  // nginx's upstream keepalive in the kept mode

// Request i of a mixed run: GETs, and POSTs whose body the callback reads
// whole, ignores or reads half of.
struct Mixed {
  HttpRequest request;
  std::string want;
};

Mixed
mixed_request (int i)
{
  const std::string id = std::to_string (i);
  switch (i % 4)
    {
    case 0:
      return { { "GET", "/q?id=" + id + "&name=g", "", "", -1 }, expected_q (i, "GET", "g") };
    default:
      {
        static const char *const modes[] = { "read", "ignore", "half" };
        const char *mode = modes[i % 4 - 1];
        // Sizes from a few bytes to past libfcgi's 8 KiB records and
        // nginx's 16 KiB body buffer.
        size_t size = 1 + static_cast<size_t> (i * 7919) % 40000;
        size_t read = mode[0] == 'r' ? size : mode[0] == 'h' ? size / 2 : 0;
        return { { "POST", "/body?id=" + id + "&mode=" + mode, std::string (size, 'a' + i % 26), "text/plain", -1 },
                 "id=" + id + " read=" + std::to_string (read) + "\n" };
      }
    }
}

class NginxConnsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp () override
  {
    service_ = std::make_unique<Service> (dir_ / "svc.sock", 16);
    ASSERT_TRUE (service_->ok ()) << service_->error ();
    baseline_ = open_fd_count ();
    server_ = make_server (GetParam () ? ServerKind::NginxKeepOn : ServerKind::NginxKeepOff,
                           service_->socket_file ());
    ASSERT_TRUE (server_->start ()) << server_->error ();
  }
  void TearDown () override
  {
    if (server_)
      server_->stop ();
    if (service_)
      service_->stop ();
  }

  // Runs count mixed requests, parallel at a time; failures are reported
  // one line each (at most 20).
  void run_mixed (int parallel, int count)
  {
    std::atomic<int> good { 0 };
    std::mutex lock;
    std::vector<std::string> bad;
    run_parallel (parallel, count, [&] (int i) {
      Mixed m = mixed_request (i);
      HttpResponse r = http_fetch (server_->port (), m.request);
      if (r.status == 200 && r.body == m.want)
        good++;
      else
        {
          std::lock_guard<std::mutex> g (lock);
          if (bad.size () < 20)
            bad.push_back (m.request.method + " " + m.request.target + ": " + std::to_string (r.status)
                           + " " + r.error + " " + r.body.substr (0, 80));
        }
    });
    EXPECT_EQ (good.load (), count);
    for (const auto &b : bad)
      ADD_FAILURE () << b;
  }

  // After nginx has gone, the service must let go of every connection.
  void expect_back_to_baseline ()
  {
    server_->stop ();
    wait_until ([this] { return open_fd_count () <= baseline_; }, 10000);
    EXPECT_EQ (open_fd_count (), baseline_);
  }

  TempDir dir_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<WebServer> server_;
  int baseline_ = 0;
};

TEST_P (NginxConnsTest, ThousandSequentialRequests)
{
  run_mixed (1, 1000);
  // Sequential requests need one connection at a time; kept ones stay in
  // nginx's pool, closed ones must be gone.
  int bound = GetParam () ? baseline_ + kPool : baseline_;
  wait_until ([&] { return open_fd_count () <= bound; }, 10000);
  EXPECT_LE (open_fd_count (), bound);
  expect_back_to_baseline ();
}

TEST_P (NginxConnsTest, TwoThousandEightAtATime)
{
  run_mixed (8, 2000);
  int bound = GetParam () ? baseline_ + kPool : baseline_;
  wait_until ([&] { return open_fd_count () <= bound; }, 10000);
  EXPECT_LE (open_fd_count (), bound);
  expect_back_to_baseline ();
}

INSTANTIATE_TEST_SUITE_P (Nginx, NginxConnsTest, ::testing::Bool (),
                          [] (const ::testing::TestParamInfo<bool> &p) { return std::string (p.param ? "keepconn" : "no_keepconn"); });

// Kept connections under more load than two threads and a queue of 8 take:
// a request may be refused (nginx's 502), never answered wrongly, and none
// hangs (each exchange is bounded; a hang fails it).
TEST (NginxKeptConns, BurstOf32IsAnsweredOrRefused)
{
  TempDir dir;
  Service service (dir / "svc.sock", 2);
  ASSERT_TRUE (service.ok ()) << service.error ();
  int baseline = open_fd_count ();
  auto server = make_server (ServerKind::NginxKeepOn, service.socket_file ());
  ASSERT_TRUE (server->start ()) << server->error ();

  std::mutex lock;
  int ok = 0, refused = 0;
  std::vector<std::string> wrong;
  for (int round = 0; round < 4; round++)
    run_parallel (32, 32, [&] (int i) {
      int id = round * 100 + i;
      HttpResponse r;
      std::string want;
      if (i % 2)
        {
          r = http_fetch (server->port (), { "GET", "/slow?id=" + std::to_string (id) + "&name=k", "", "", -1 }, 30000);
          want = expected_q (id, "GET", "k");
        }
      else
        {
          Mixed m = mixed_request (id + 1);
          r = http_fetch (server->port (), m.request, 30000);
          want = m.want;
        }
      std::lock_guard<std::mutex> g (lock);
      if (r.status == 200 && r.body == want)
        ok++;
      else if (server->is_refusal (r.status))
        refused++;
      else
        wrong.push_back (std::to_string (id) + ": " + std::to_string (r.status) + " " + r.error + " "
                         + r.body.substr (0, 80));
    });
  for (const auto &w : wrong)
    ADD_FAILURE () << w;
  EXPECT_GT (ok, 0);
  RecordProperty ("refused", refused);

  HttpResponse after = http_fetch (server->port (), { "GET", "/q?id=7&name=z", "", "", -1 });
  EXPECT_EQ (after.status, 200) << after.error;
  EXPECT_EQ (after.body, expected_q (7, "GET", "z"));

  wait_until ([&] { return open_fd_count () <= baseline + kPool; }, 10000);
  EXPECT_LE (open_fd_count (), baseline + kPool);
  server->stop ();
  wait_until ([&] { return open_fd_count () <= baseline; }, 10000);
  EXPECT_EQ (open_fd_count (), baseline);
}

}  // namespace
