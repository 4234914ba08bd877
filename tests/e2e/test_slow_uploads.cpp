/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Slow uploads through nginx with fastcgi_request_buffering off, so that
// nginx passes each body on at its client's pace, while GETs keep coming
// on fresh connections: every GET must be answered 200 with its own body,
// and soon (no upload may keep the workers from it).
// A body the service's buffer holds arrives before a worker is taken; a
// longer one is streamed to its callback at what its client sends; one
// that trickles below the minimum rate is let go once its grace is spent.
// The service (two or four workers) runs in this process.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "service_fixture.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

struct UploadRow {
  const char *name;
  int threads;         // the service's workers
  size_t body;         // bytes each upload declares and sends
  size_t piece;        // sent piece by piece ...
  int gap_ms;          // ... this far apart
  bool too_slow;       // below the minimum rate set below: let go, not read whole
};

// 8 uploads each, started 100 ms apart.  21 000 bytes in 3.4 s fit the
// 64 KiB body buffer and the 5 s head deadline: no worker is taken while
// they come, so two workers serve the GETs meanwhile.  200 000 bytes in
// 2.5 s are streamed past it, far above the minimum rate.  10 bytes every
// 500 ms (20 B/s) against a minimum of 1 000 B/s after a grace of 1 s
// never fill the body buffer: each is cut by the main loop, without a
// worker, soon after the head deadline of 1 s, with the grace spent,
// while the GETs go on.
// Printed by name: GoogleTest would otherwise dump the bytes of the
// row, padding included.
void
PrintTo (const UploadRow &row, std::ostream *os)
{
  *os << row.name;
}

const UploadRow kUploadRows[] = {
  {"within_the_body_buffer", 2, 21000, 600, 100, false},
  {"streamed_past_the_body_buffer", 12, 200000, 8000, 100, false},
  {"below_the_minimum_rate", 4, 100000, 10, 500, true},
};

constexpr int kUploads = 8;
// Each GET is answered within this: an upload that held a worker while it
// came would keep GETs waiting for the whole upload (3.4 s in the first
// row, the io-timeout in the last), against a few milliseconds.
constexpr double kGetWithin = 2.0;

double
since (Clock::time_point t)
{
  return std::chrono::duration<double> (Clock::now () - t).count ();
}

double
percentile (std::vector<double> v, double p)
{
  if (v.empty ())
    return 0;
  std::sort (v.begin (), v.end ());
  return v[std::min (v.size () - 1, static_cast<size_t> (p * double (v.size () - 1) + 0.5))];
}

class NginxSlowUploads : public ::testing::TestWithParam<UploadRow> {};

TEST_P (NginxSlowUploads, GetsAreAnsweredMeanwhile)
{
  const UploadRow &row = GetParam ();
  TempDir dir;
  Service service (dir / "svc.sock", row.threads);
  ASSERT_TRUE (service.ok ()) << service.error ();
  if (row.too_slow)
    {
      ASSERT_TRUE (dovrik_set_limit (service.ctx (), DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 1000, nullptr));
      ASSERT_TRUE (dovrik_set_limit (service.ctx (), DOVRIK_LIMIT_BODY_MIN_RATE, 1000, nullptr));
      ASSERT_TRUE (dovrik_set_limit (service.ctx (), DOVRIK_LIMIT_BODY_GRACE_MS, 1000, nullptr));
    }
  ServerOptions options;
  options.request_buffering = false;
  auto server = make_nginx (service.socket_file (), options);
  ASSERT_TRUE (server->start ()) << server->error ();
  const int port = server->port ();

  std::mutex lock;
  std::vector<std::string> wrong;
  std::vector<double> gets, uploads;
  std::vector<int> upload_status;
  std::atomic<bool> uploading { true };

  std::vector<std::thread> getters;
  for (int g = 0; g < 2; g++)
    getters.emplace_back ([&, g] {
      for (int i = 0; uploading; i++)
        {
          const int id = g * 100000 + i;
          auto t0 = Clock::now ();
          HttpResponse r = http_fetch (port, { "GET", "/q?id=" + std::to_string (id) + "&name=g", "", "", -1 },
                                       30000);
          const double took = since (t0);
          std::lock_guard<std::mutex> hold (lock);
          if (r.status == 200 && r.body == expected_q (id, "GET", "g") && took <= kGetWithin)
            gets.push_back (took);
          else if (wrong.size () < 20)
            wrong.push_back ("GET " + std::to_string (id) + ": " + std::to_string (r.status) + " after "
                             + std::to_string (took) + " s " + r.error + " " + r.body.substr (0, 80));
          std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });

  std::vector<std::thread> uploaders;
  for (int u = 0; u < kUploads; u++)
    {
      uploaders.emplace_back ([&, u] {
        HttpRequest req;
        req.method = "POST";
        req.target = "/body?id=" + std::to_string (u) + "&mode=read";
        req.body = std::string (row.body, static_cast<char> ('a' + u));
        req.content_type = "application/octet-stream";
        req.pace_bytes = row.piece;
        req.pace_gap_ms = row.gap_ms;
        auto t0 = Clock::now ();
        // A too slow one would take 5000 s to send; the service lets it go
        // long before the exchange's own bound.
        HttpResponse r = http_fetch (port, req, row.too_slow ? 30000 : 60000);
        const double took = since (t0);
        std::lock_guard<std::mutex> hold (lock);
        uploads.push_back (took);
        upload_status.push_back (r.status);
        const std::string whole = "id=" + std::to_string (u) + " read=" + std::to_string (row.body) + "\n";
        if (row.too_slow)
          {
            // Let go: whatever nginx makes of it, never the whole body and
            // never a wait to the client's own end.
            if (r.body == whole || took > 20)
              wrong.push_back ("upload " + std::to_string (u) + ": " + std::to_string (r.status)
                               + " after " + std::to_string (took) + " s: " + r.error + " "
                               + r.body.substr (0, 80));
          }
        else if (r.status != 200 || r.body != whole)
          wrong.push_back ("upload " + std::to_string (u) + ": " + std::to_string (r.status) + " "
                           + r.error + " " + r.body.substr (0, 80));
      });
      std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
  for (auto &t : uploaders)
    t.join ();
  uploading = false;
  for (auto &t : getters)
    t.join ();

  for (const auto &w : wrong)
    ADD_FAILURE () << w;
  EXPECT_GE (gets.size (), 10u) << "too few GETs to judge";
  EXPECT_EQ (uploads.size (), static_cast<size_t> (kUploads));
  std::string statuses;
  for (int s : upload_status)
    statuses += (statuses.empty () ? "" : ",") + std::to_string (s);
  std::printf ("figure: %s: %d uploads of %zu bytes (%zu every %d ms) through nginx, request "
               "buffering off, %d workers: uploads ended in %.2f-%.2f s (status %s); %zu GETs "
               "answered 200, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
               row.name, kUploads, row.body, row.piece, row.gap_ms, row.threads,
               uploads.empty () ? 0 : *std::min_element (uploads.begin (), uploads.end ()),
               uploads.empty () ? 0 : *std::max_element (uploads.begin (), uploads.end ()),
               statuses.c_str (), gets.size (), percentile (gets, 0.5) * 1000,
               percentile (gets, 0.99) * 1000,
               gets.empty () ? 0 : *std::max_element (gets.begin (), gets.end ()) * 1000);
  std::fflush (stdout);
  server->stop ();
}

INSTANTIATE_TEST_SUITE_P (Nginx, NginxSlowUploads, ::testing::ValuesIn (kUploadRows),
                          fcgitest::CaseName ());

}  // namespace
