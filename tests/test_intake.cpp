/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Connection intake: the queue limit, peers that misbehave, and kept
 * connections that must not leak descriptors. */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "service_fixture.h"

using namespace fcgitest;

namespace {

const char kDropWarning[] = "Too many unprocessed HTTP requests, dropping request";

class OneWorkerTest : public ServiceTest {
 protected:
  ServiceConfig config () const override { return fcgitest::with_threads (1); }
};

} // namespace

TEST_F (OneWorkerTest, NineWaitingIsTheQueueLimit)
{
  /* The only worker is held in a callback, so every request accepted after
   * it waits in the queue; the loop is pumped after each connect, so each
   * is taken in (or dropped) before the next arrives. */
  Latch release_first;
  std::atomic<int> calls{0};
  ASSERT_TRUE (svc ().handle ("/q", [&] (DovrikRequest *r) {
      if (calls++ == 0)
        release_first.wait (30000);
      return reply_ok (r, "q");
    }));

  std::vector<std::unique_ptr<Connection>> clients;
  auto connect_one = [&] {
    clients.push_back (std::make_unique<Connection> (sock ()));
    ASSERT_TRUE (clients.back ()->connected ());
    ASSERT_TRUE (clients.back ()->send_request (cgi ("GET", "/q")));
    pump_until_idle ();
  };

  connect_one ();
  ASSERT_TRUE (pump_until ([&] { return calls == 1; })) << "the first request is not running";

  /* Eight wait, and a ninth arriving then is still admitted. */
  for (int i = 0; i < 9; i++)
    connect_one ();
  EXPECT_EQ (logs ().count (kDropWarning), 0u);

  /* With nine waiting, the next is dropped. */
  connect_one ();
  EXPECT_EQ (logs ().count (kDropWarning), 1u);
  Response dropped = clients.back ()->read_response ();
  EXPECT_TRUE (dropped.closed_silently ())
      << "dropped request got " << dropped.bytes_received << " bytes";
  clients.pop_back ();

  release_first.open ();
  std::vector<Response> answers = run_client ([&] {
      std::vector<Response> v;
      /* Close each as soon as it is answered: a worker lingers until its
       * peer closes, as a web server does at once. */
      for (auto &c : clients)
        {
          v.push_back (c->read_response ());
          c->close ();
        }
      return v;
    });
  ASSERT_EQ (answers.size (), 10u);
  for (std::size_t i = 0; i < answers.size (); i++)
    EXPECT_EQ (answers[i].body (), "q") << "client " << i;
  EXPECT_EQ (calls, 10);

  /* The queue is empty again: new requests are admitted. */
  EXPECT_EQ (svc ().request (cgi ("GET", "/q")).body (), "q");
  EXPECT_EQ (logs ().texts (), std::vector<std::string>{kDropWarning});
}

/* ---- Peers that misbehave -------------------------------------------------- */

struct BadPeer {
  const char *name;
  std::string bytes;       /* sent right after connecting */
  bool shutdown_only;      /* half-close instead of close */
};

/* Names a case in gtest's messages instead of dumping its bytes. */
inline void
PrintTo (const BadPeer &c, std::ostream *os)
{
  *os << c.name;
}

class MisbehavingPeer : public OneWorkerTest,
                        public ::testing::WithParamInterface<BadPeer> {};

TEST_P (MisbehavingPeer, NeverReachesACallbackAndTheNextRequestIsServed)
{
  std::atomic<int> calls{0};
  ASSERT_TRUE (svc ().handle ("/a", [&] (DovrikRequest *r) {
      calls++;
      return reply_ok (r, "a");
    }));
  const BadPeer &p = GetParam ();

  std::string seen = run_client ([&] {
      Connection c (sock ());
      EXPECT_TRUE (c.connected ());
      if (!p.bytes.empty ())
        c.send_raw (p.bytes);
      if (!p.shutdown_only)
        return std::string ();
      c.shutdown_write ();
      bool ended = false;
      std::string got = c.read_until_close (&ended);
      EXPECT_TRUE (ended) << "the service kept a half-closed peer's connection";
      return got;
    });
  /* Whatever the service answers such a peer, it is not the callback's. */
  EXPECT_EQ (seen.find ("\r\n\r\na"), std::string::npos);

  /* With one worker, the next request is served only if the bad peer let
   * go of it. */
  Response next = svc ().request (cgi ("GET", "/a"));
  EXPECT_EQ (next.body (), "a");
  EXPECT_EQ (calls, 1) << "the bad peer's request reached the callback";
}

namespace {

/* A request whose PARAMS stream stops early, at a pair boundary: everything
 * the callback would need is there, but no terminating record. */
std::string
half_params ()
{
  return begin_request_record (1)
         + params_records (1, cgi ("GET", "/a", {{"CONTENT_LENGTH", "3"}}));
}

std::string
garbage ()
{
  return "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
}

} // namespace

INSTANTIATE_TEST_SUITE_P (
    Table, MisbehavingPeer,
    ::testing::Values (
        BadPeer{"ConnectsAndCloses", "", false},
        BadPeer{"ConnectsAndHalfCloses", "", true},
        BadPeer{"SendsGarbageAndCloses", garbage (), false},
        BadPeer{"SendsGarbageAndHalfCloses", garbage (), true},
        BadPeer{"ParamsEndEarlyThenCloses", half_params (), false},
        BadPeer{"ParamsEndEarlyThenHalfCloses", half_params (), true},
        BadPeer{"CutInsideAPair",
                begin_request_record (1) + encode_record (kParams, 1, "\x0e\x03REQUEST_METH"),
                true},
        BadPeer{"TruncatedRecordHeader", std::string ("\x01\x01\x00", 3), true},
        BadPeer{"RecordLongerThanSent",
                begin_request_record (1) + std::string ("\x01\x04\x00\x01\xff\xff\x00\x00", 8)
                    + "\x0e\x03REQUEST_METHODGET",
                true},
        BadPeer{"NoParamsAtAll", begin_request_record (1) + encode_record (kStdin, 1, ""),
                true}),
    fcgitest::CaseName ());

/* ---- Kept connections ------------------------------------------------------ */

TEST_F (ServiceTest, KeptConnectionsAreAnsweredAndLeakNoDescriptor)
{
  /* A web server that sets FCGI_KEEP_CONN and then closes its side must
   * leave nothing open here, request after request. */
  ASSERT_TRUE (svc ().handle ("/k", [] (DovrikRequest *r) { return reply_ok (r, "kept"); }));
  Options keep;
  keep.keep_conn = true;
  int baseline = open_fd_count ();

  int good = 0;
  for (int i = 0; i < 50; i++)
    {
      Response r = svc ().request (cgi ("POST", "/k", {{"CONTENT_LENGTH", "5"}}), "12345", keep);
      good += r.got_end_request && r.out == "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nkept";
    }
  EXPECT_EQ (good, 50);
  EXPECT_TRUE (pump_until ([&] { return open_fd_count () <= baseline; }))
      << open_fd_count () - baseline << " descriptors more than before";
  EXPECT_TRUE (logs ().texts ().empty ()) << "a peer closing an idle connection is not trouble";
}
