/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A thousand requests at once through nginx, each deferred by its callback
// and answered about 50 ms later from a timeout on the service's main
// loop, with four workers: every one must be answered 200 with its own
// body.  Four workers that held each request for its 50 ms could serve
// four at a time; deferred, the workers only take each request in and
// hand it to the main loop, so far more than four wait at once.  Two
// waves, with fresh connections and with nginx keeping them: the second
// wave then comes on connections whose last request was deferred.
// The service runs in this process; nginx is a child of the test, with
// room for the thousand client connections and the thousand upstream
// connections behind them (the harness's nginx has 1024 in all).
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 1000;  // at once, in each of the waves
constexpr int kWaves = 2;
constexpr int kWorkers = 4;
constexpr guint kAnswerAfterMs = 50;

// nginx as the harness runs it, with connections and descriptors for a
// thousand clients and their thousand upstream connections, and a listen
// backlog that takes the thousand connects at once.  An answer that never
// comes fails its request well inside the test's own bounds.
std::unique_ptr<WebServer>
wide_nginx (const std::string &socket_file, bool keep_conn)
{
  ServerOptions o;
  o.keep_conn = keep_conn;
  o.keepalive = 256;
  o.worker_connections = 4096;
  o.rlimit_nofile = 8192;
  o.listen_backlog = 4096;
  o.read_timeout_s = 20;
  return make_nginx (socket_file, o);
}

// What the deferring path shares with its answers: how many requests are
// deferred and not yet answered, and the most there were at once.
struct Deferrals {
  std::atomic<int> waiting { 0 };
  std::atomic<int> peak { 0 };
  std::atomic<int> refused { 0 };
};

std::string
expected_body (int id)
{
  return "id=" + std::to_string (id) + " deferred\n";
}

struct Pending {
  DovrikRequest *request;
  Deferrals *deferrals;
};

gboolean
answer_later (gpointer data)
{
  std::unique_ptr<Pending> p (static_cast<Pending *> (data));
  GHashTable *q = nullptr;
  std::string id = "?";
  if (dovrik_read_request_query_parameters (p->request, &q))
    {
      if (auto *v = static_cast<const char *> (g_hash_table_lookup (q, "id")))
        id = v;
      g_hash_table_unref (q);
    }
  const std::string answer = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nid=" + id + " deferred\n";
  dovrik_write_response (p->request, answer.data (), static_cast<gint> (answer.size ()), nullptr);
  p->deferrals->waiting--;
  dovrik_request_finish (p->request);
  return G_SOURCE_REMOVE;
}

gboolean
defer_and_answer_later (DovrikRequest *request, gpointer user_data)
{
  auto *deferrals = static_cast<Deferrals *> (user_data);
  if (!dovrik_request_defer (request))
    {
      deferrals->refused++;
      const char refusal[] = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nnot deferred\n";
      return dovrik_write_response (request, refusal, -1, nullptr) > 0;
    }
  int now = ++deferrals->waiting;
  int seen = deferrals->peak.load ();
  while (now > seen && !deferrals->peak.compare_exchange_weak (seen, now))
    ;
  // The default main context, which the service's loop thread iterates.
  g_timeout_add (kAnswerAfterMs, answer_later, new Pending { request, deferrals });
  return TRUE;
}

struct LoadRow {
  const char *name;
  bool keep_conn;
};

// Printed by name: GoogleTest would otherwise dump the bytes of the
// row, padding included.
void
PrintTo (const LoadRow &row, std::ostream *os)
{
  *os << row.name;
}

const LoadRow kLoadRows[] = {
  { "fresh_connections", false },
  { "kept_connections", true },
};

class NginxDeferred : public ::testing::TestWithParam<LoadRow> {};

TEST_P (NginxDeferred, AThousandAtOnceAreAnsweredFromTheMainLoop)
{
  const LoadRow &row = GetParam ();
  TempDir dir;
  Service service (dir / "svc.sock", kWorkers);
  ASSERT_TRUE (service.ok ()) << service.error ();
  DovrikCtx *ctx = service.ctx ();
  // Room for every request at once: past the deferred-requests limit a
  // request would be answered "not deferred".  The thousand connections
  // nginx makes arrive together while four workers take them in one at a
  // time, so the queue and the backlog must hold them all: a full queue
  // drops a connection (nginx answers 502), and so does a full backlog
  // (nginx's connect fails at once).  The kernel caps the backlog at
  // net.core.somaxconn.
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_DEFERRED_REQUESTS, 4 * kRequests, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_QUEUED_REQUESTS, 4 * kRequests, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_BACKLOG, 4 * kRequests, nullptr));
  Deferrals deferrals;
  ASSERT_TRUE (dovrik_add_path (ctx, "/later", defer_and_answer_later, &deferrals, nullptr));
  const int dropped_before = dropped_requests ();

  auto server = wide_nginx (service.socket_file (), row.keep_conn);
  ASSERT_TRUE (server->start ()) << server->error ();
  const int port = server->port ();

  // Two waves, so that with kept connections the second one comes on
  // connections whose last request was deferred.  Every client thread of
  // a wave first waits for all the others, so that its thousand requests
  // are sent together.
  std::mutex lock;
  std::vector<std::string> wrong;
  std::vector<double> took;
  double total = 0;
  for (int wave = 0; wave < kWaves; wave++)
    {
      std::condition_variable all_ready;
      int ready = 0;
      std::vector<std::thread> clients;
      const auto t0 = Clock::now ();
      for (int n = 0; n < kRequests; n++)
        clients.emplace_back ([&, id = wave * kRequests + n] {
          {
            std::unique_lock<std::mutex> hold (lock);
            if (++ready == kRequests)
              all_ready.notify_all ();
            else
              all_ready.wait (hold, [&] { return ready == kRequests; });
          }
          const auto start = Clock::now ();
          HttpResponse r = http_fetch (port, { "GET", "/later?id=" + std::to_string (id), "", "", -1 }, 60000);
          const double seconds = std::chrono::duration<double> (Clock::now () - start).count ();
          std::lock_guard<std::mutex> hold (lock);
          took.push_back (seconds);
          if (r.status != 200 || r.body != expected_body (id))
            wrong.push_back (std::to_string (id) + ": " + std::to_string (r.status) + " " + r.error + " "
                             + r.body.substr (0, 80));
        });
      for (auto &t : clients)
        t.join ();
      total += std::chrono::duration<double> (Clock::now () - t0).count ();
    }

  EXPECT_TRUE (wrong.empty ()) << wrong.size () << " of " << kWaves * kRequests << " requests went wrong, first: "
                               << wrong.front () << "\nnginx's log:\n" << server->log ().substr (0, 2000);
  EXPECT_EQ (deferrals.refused, 0);
  EXPECT_EQ (dropped_requests (), dropped_before);
  EXPECT_EQ (dovrik_get_counter (ctx, DOVRIK_COUNTER_DROPPED_QUEUE_FULL), 0u);
  // The answers all went out from the main loop: nothing is deferred now.
  EXPECT_TRUE (wait_until ([&] { return dovrik_get_counter (ctx, DOVRIK_COUNTER_DEFERRED) == 0; }, 5000));
  EXPECT_EQ (deferrals.waiting, 0);
  // Held for 50 ms each by four workers, at most four would wait at once.
  EXPECT_GT (deferrals.peak, kWorkers);

  std::sort (took.begin (), took.end ());
  std::printf ("figure: %s: %d waves of %d concurrent requests through nginx, each deferred and "
               "answered %u ms later from the main loop, %d workers: the waves took %.2f s, at most %d "
               "deferred at once, "
               "per request p50 %.0f ms, p99 %.0f ms, max %.0f ms; %" G_GUINT64_FORMAT
               " connections accepted\n",
               row.name, kWaves, kRequests, kAnswerAfterMs, kWorkers, total, deferrals.peak.load (),
               took[took.size () / 2] * 1000, took[took.size () * 99 / 100] * 1000, took.back () * 1000,
               dovrik_get_counter (ctx, DOVRIK_COUNTER_CONNECTIONS_ACCEPTED));
  std::fflush (stdout);
  server->stop ();
}

INSTANTIATE_TEST_SUITE_P (Nginx, NginxDeferred, ::testing::ValuesIn (kLoadRows), fcgitest::CaseName ());

}  // namespace
