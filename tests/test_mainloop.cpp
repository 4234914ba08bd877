/* SPDX-License-Identifier: LGPL-2.1-or-later */
// No peer can stall the service's main loop.  A 10 ms timer on the default
// main context stands for the service's other work: while peers misbehave
// in turn (connect and close, send garbage, stay silent, stop in the middle
// of a request), its ticks must keep coming and a well-behaved client must
// keep being answered.  The one bound here, a gap of a full second between
// ticks, is a liveness check with a wide margin, not a measurement: the
// stalling peers last 1.5 s, within the head deadline, so a main loop that
// waited on any of them would miss it by half a second at least.  A peer
// whose head is not whole within the head deadline of its acceptance is
// cut off.

#include "service_fixture.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using fcgitest::cgi;
using fcgitest::Connection;
using namespace std::chrono_literals;

constexpr gint64 kLivenessBoundUs = G_USEC_PER_SEC;
// How long a stalling peer holds its connection, and how long the quick
// kinds of trouble repeat.
constexpr auto kStall = 1500ms;
constexpr auto kTroubleLasts = 500ms;
const std::string kAcceptFailed = "Failed to accept HTTP request";

// Ticks every 10 ms on the default main context and keeps the largest gap,
// the stretch from the last tick to stop () included.
class Ticker {
 public:
  Ticker () : last_ (g_get_monotonic_time ())
  {
    id_ = g_timeout_add (10, &Ticker::tick, this);
  }
  ~Ticker () { stop (); }

  // Largest gap between ticks, in microseconds.
  gint64 stop ()
  {
    if (id_ != 0) {
      g_source_remove (id_);
      id_ = 0;
      note (g_get_monotonic_time ());
    }
    return max_gap_;
  }
  int ticks () const { return ticks_; }

 private:
  static gboolean tick (gpointer self)
  {
    auto *t = static_cast<Ticker *> (self);
    t->note (g_get_monotonic_time ());
    t->ticks_++;
    return G_SOURCE_CONTINUE;
  }
  void note (gint64 now)
  {
    max_gap_ = std::max (max_gap_, now - last_);
    last_ = now;
  }

  guint id_ = 0;
  gint64 last_;
  gint64 max_gap_ = 0;
  int ticks_ = 0;
};

// ---- Misbehaving peers, one kind at a time ------------------------------

struct PeerCase {
  const char *name;
  int peers;                                          // at once
  // One peer, bounded; it counts itself in @ready once its trouble has
  // begun.
  std::function<void (const std::string &sock, std::atomic<int> &ready)> behave;
};

std::ostream &
operator<< (std::ostream &os, const PeerCase &c)
{
  return os << c.name;
}

// Repeats @once, with short pauses, for kTroubleLasts, so that the quick
// kinds of trouble overlap the client's requests (one every 50 ms).
void
repeat_for_a_while (std::atomic<int> &ready, const std::function<void ()> &once)
{
  auto end = std::chrono::steady_clock::now () + kTroubleLasts;
  once ();
  ready++;
  while (std::chrono::steady_clock::now () < end) {
    std::this_thread::sleep_for (10ms);
    once ();
  }
}

void
connect_and_close (const std::string &sock, std::atomic<int> &ready)
{
  repeat_for_a_while (ready, [&] { Connection c (sock); });
}

void
send_garbage (const std::string &sock, std::atomic<int> &ready)
{
  repeat_for_a_while (ready, [&] {
      Connection c (sock);
      c.send_raw ("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
      c.read_until_close ();
    });
}

void
stay_silent (const std::string &sock, std::atomic<int> &ready)
{
  Connection c (sock);
  ready++;
  std::this_thread::sleep_for (kStall);
}

void
begin_and_stall (const std::string &sock, std::atomic<int> &ready)
{
  Connection c (sock);
  c.send_begin ();
  ready++;
  std::this_thread::sleep_for (kStall);
}

// A PARAMS record that announces more bytes than it brings.
void
stall_inside_a_record (const std::string &sock, std::atomic<int> &ready)
{
  Connection c (sock);
  std::string params = fcgitest::params_records (1, cgi ("GET", "/ok"));
  c.send_raw (fcgitest::begin_request_record (1) + params.substr (0, params.size () / 2));
  ready++;
  std::this_thread::sleep_for (kStall);
}

const PeerCase kPeerCases[] = {
  {"connect_and_close", 4, connect_and_close},
  {"garbage", 4, send_garbage},
  {"silent", 2, stay_silent},
  {"begin_request_then_stall", 2, begin_and_stall},
  {"stall_inside_a_params_record", 2, stall_inside_a_record},
};

// One worker: the stalled peers wait for their heads on the main loop and
// hold no worker, so the well-behaved client needs no more than one.
class MainLoopLiveness : public fcgitest::ServiceTest,
                         public ::testing::WithParamInterface<PeerCase> {
 protected:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (1); }
};

TEST_P (MainLoopLiveness, TimerAndClientCarryOn)
{
  const PeerCase &c = GetParam ();
  svc ().handle ("/ok", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "ok"); });

  Ticker ticker;
  std::atomic<int> peers_ready{0}, peers_left{c.peers};
  int answered_meanwhile = 0, wrong = 0;
  fcgitest::run_client ([&] {
      std::vector<std::thread> peers;
      for (int i = 0; i < c.peers; i++)
        peers.emplace_back ([&] {
            c.behave (sock (), peers_ready);
            peers_left--;
          });
      // The peers' connections are ahead of ours in the listen queue.
      while (peers_ready < c.peers)
        std::this_thread::sleep_for (1ms);
      while (peers_left > 0) {
        auto resp = fcgitest::request (sock (), cgi ("GET", "/ok"));
        bool right = resp.status () == 200 && resp.body () == "ok" && resp.got_end_request;
        wrong += !right;
        answered_meanwhile += right && peers_left > 0;
        std::this_thread::sleep_for (50ms);
      }
      for (auto &t : peers)
        t.join ();
    });
  gint64 max_gap = ticker.stop ();

  EXPECT_LT (max_gap, kLivenessBoundUs)
      << "the main loop stood still for " << max_gap / 1000 << " ms";
  EXPECT_EQ (wrong, 0);
  EXPECT_GT (answered_meanwhile, 0) << "no request was answered while the peers misbehaved";
  // Afterwards the service is as before.
  EXPECT_EQ (svc ().request (cgi ("GET", "/ok")).body (), "ok");
}

INSTANTIATE_TEST_SUITE_P (Peers, MainLoopLiveness, ::testing::ValuesIn (kPeerCases),
                          fcgitest::CaseName ());

// ---- A stalled peer and the only worker --------------------------------------

class StalledPeer : public fcgitest::ServiceTest {
 protected:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (1); }
};

// The stalled peer connects first, but a connection waits for its head on
// the main loop, not on a worker: the good request behind it is served at
// once by the one worker, and the stalled peer is cut off by the head
// deadline after it was accepted.  A short deadline: the 5 s default is
// proved by the gate's tests.
TEST_F (StalledPeer, IsCutOffByTheHeadDeadlineWhileTheNextRequestIsServed)
{
  constexpr gint64 kDeadlineMs = 300;
  constexpr double kDeadline = kDeadlineMs / 1000.0;
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_TIMEOUT_MS, kDeadlineMs, nullptr));
  std::atomic<int> cutoffs_seen_by_callback{-1};
  svc ().handle ("/ok", [&] (DovrikRequest *r) {
      cutoffs_seen_by_callback = static_cast<int> (logs ().count (kAcceptFailed));
      return fcgitest::reply_ok (r, "ok");
    });

  Ticker ticker;
  bool stalled_ended = false;
  std::string stalled_got;
  double stalled_seconds = -1, good_seconds = -1;
  fcgitest::Response resp;
  fcgitest::run_client ([&] {
      // Both wait longer than the head deadline.
      auto t0 = std::chrono::steady_clock::now ();
      Connection stalled (sock (), 20000);
      ASSERT_TRUE (stalled.send_begin ());
      Connection good (sock (), 20000);
      ASSERT_TRUE (good.send_request (cgi ("GET", "/ok")));
      std::thread t ([&] {
          stalled_got = stalled.read_until_close (&stalled_ended);
          stalled_seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - t0).count ();
        });
      resp = good.read_response ();
      good_seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - t0).count ();
      t.join ();
    });
  gint64 max_gap = ticker.stop ();

  EXPECT_TRUE (stalled_ended) << "the stalled peer was never cut off";
  EXPECT_EQ (stalled_got, "");
  EXPECT_GE (stalled_seconds, 0.8 * kDeadline) << "cut off before its deadline was over";
  EXPECT_LE (stalled_seconds, kDeadline + 2.5);
  EXPECT_EQ (resp.status (), 200) << resp.out;
  EXPECT_EQ (resp.body (), "ok");
  EXPECT_LT (good_seconds, 2.0) << "the good request was not served at once";
  EXPECT_EQ (cutoffs_seen_by_callback.load (), 0)
      << "the good request should run while the stalled one still waits for its head";
  EXPECT_EQ (logs ().texts (), std::vector<std::string> {kAcceptFailed});
  EXPECT_LT (max_gap, kLivenessBoundUs);
}

}  // namespace
