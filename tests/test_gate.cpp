/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The head gate: everything a connection sends before its request reaches
// a worker (leading GET_VALUES records, BEGIN_REQUEST, the PARAMS stream up
// to its empty record) is read and checked by the library itself.  A head
// that breaks the rules is closed with one warning, no byte of output and
// no callback, and the next request is served as if nothing had happened;
// a head that keeps the rules, however it is cut into records, is served.
// A head that does not arrive in time is cut off by the head deadline,
// without ever holding a worker.

#include "service_fixture.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using fcgitest::cgi;
using fcgitest::Connection;
using fcgitest::Options;
using fcgitest::Params;
using fcgitest::Response;
using fcgitest::encode_pair;
using fcgitest::encode_record;
using fcgitest::begin_request_record;
using fcgitest::kBeginRequest;
using fcgitest::kAbortRequest;
using fcgitest::kEndRequest;
using fcgitest::kParams;
using fcgitest::kStdin;
using fcgitest::kStdout;
using fcgitest::kStderr;
using fcgitest::kData;
using fcgitest::kGetValues;
using fcgitest::kGetValuesResult;
using fcgitest::kUnknownType;
using fcgitest::kPage400;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kAcceptFailed = "Failed to accept HTTP request";
const std::string kAnswerA = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\na";
// The default head cap: above the 65568 bytes of nginx's largest head.
constexpr std::size_t kHeadCap = 73728;

// ---- Building heads by hand -----------------------------------------------

// Bytes written as hexadecimal pairs separated by blanks, as a peer's
// stream is quoted in a bug report.
std::string
hex (const char *text)
{
  std::string out;
  for (const char *p = text; *p != '\0';) {
    if (*p == ' ') {
      p++;
      continue;
    }
    out.push_back (static_cast<char> (std::stoi (std::string (p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// A record with any version byte.
std::string
record_v (std::uint8_t version, std::uint8_t type, std::uint16_t id, std::string_view content)
{
  std::string r = encode_record (type, id, content);
  r[0] = static_cast<char> (version);
  return r;
}

std::string
begin_body (std::uint16_t role = fcgitest::kRoleResponder, std::uint8_t flags = 0)
{
  return std::string ({static_cast<char> (role >> 8), static_cast<char> (role & 0xff),
                       static_cast<char> (flags), 0, 0, 0, 0, 0});
}

std::string
pairs (const Params &params, bool long_lengths = false)
{
  std::string stream;
  for (const auto &kv : params)
    stream += encode_pair (kv.first, kv.second, long_lengths);
  return stream;
}

// The PARAMS stream of a well-formed GET of /a.
std::string
stream_a ()
{
  return pairs (cgi ("GET", "/a"));
}

// @stream cut into PARAMS records of at most @chunk bytes, each with
// @padding, without the empty record.
std::string
params_of (const std::string &stream, std::size_t chunk = 65535, std::uint8_t padding = 0,
           std::uint16_t id = 1)
{
  std::string out;
  for (std::size_t off = 0; off < stream.size (); off += chunk)
    out += encode_record (kParams, id, std::string_view (stream).substr (off, chunk), padding);
  return out;
}

std::string
params_end (std::uint8_t padding = 0, std::uint16_t id = 1)
{
  return encode_record (kParams, id, {}, padding);
}

// A whole head: BEGIN_REQUEST, @stream in PARAMS records, the empty record.
std::string
head (const std::string &stream, std::size_t chunk = 65535, std::uint8_t padding = 0,
      std::uint8_t end_padding = 0)
{
  return begin_request_record (1) + params_of (stream, chunk, padding) + params_end (end_padding);
}

std::string
stdin_end (std::uint16_t id = 1)
{
  return encode_record (kStdin, id, {});
}

// A well-formed head of the GET of /a that is exactly @total bytes long,
// counted from BEGIN_REQUEST's first byte through the empty PARAMS record's
// padding: a filler pair makes up the size, and the stream is cut into
// @records PARAMS records, each with @padding.
std::string
head_of_size (std::size_t total, std::size_t records, std::uint8_t padding,
              std::uint8_t end_padding)
{
  const std::size_t overhead = 16 + records * (8 + padding) + 8 + end_padding;
  const std::string base = stream_a ();
  // The filler's name takes one length byte, its value four.
  const std::size_t value = total - overhead - base.size () - (1 + 4 + 6);
  const std::string stream = base + encode_pair ("X_FILL", std::string (value, 'f'));
  const std::size_t chunk = (stream.size () + records - 1) / records;
  return head (stream, chunk, padding, end_padding);
}

// ---- Reading what came back -------------------------------------------------

struct RawRecord {
  std::uint8_t version = 0;
  std::uint8_t type = 0;
  std::uint16_t id = 0;
  std::string content;
  std::string padding;
};

// Splits @bytes into records; false when they end inside one.
bool
parse_records (const std::string &bytes, std::vector<RawRecord> *out)
{
  std::size_t off = 0;
  while (off < bytes.size ()) {
    if (bytes.size () - off < 8)
      return false;
    const auto *h = reinterpret_cast<const unsigned char *> (bytes.data () + off);
    std::size_t len = (std::size_t (h[4]) << 8) | h[5];
    std::size_t pad = h[6];
    if (bytes.size () - off < 8 + len + pad)
      return false;
    RawRecord r;
    r.version = h[0];
    r.type = h[1];
    r.id = static_cast<std::uint16_t> ((h[2] << 8) | h[3]);
    r.content = bytes.substr (off + 8, len);
    r.padding = bytes.substr (off + 8 + len, pad);
    out->push_back (std::move (r));
    off += 8 + len + pad;
  }
  return true;
}

// The STDOUT of request 1 and whether its END_REQUEST closed the records.
struct Answer {
  std::string out;
  bool ended = false;
  std::uint8_t protocol_status = 0xff;
};

Answer
answer_of (const std::vector<RawRecord> &records, std::size_t from)
{
  Answer a;
  for (std::size_t i = from; i < records.size (); i++) {
    const RawRecord &r = records[i];
    if (r.id == 1 && r.type == kStdout)
      a.out += r.content;
    else if (r.id == 1 && r.type == kEndRequest && r.content.size () == 8) {
      a.ended = i + 1 == records.size ();
      a.protocol_status = static_cast<std::uint8_t> (r.content[4]);
    }
  }
  return a;
}

// Reads exactly @n bytes; what came before the socket's timeout or the end.
std::string
read_bytes (Connection &conn, std::size_t n)
{
  std::string out;
  while (out.size () < n) {
    char buf[4096];
    ssize_t r = recv (conn.fd (), buf, std::min (sizeof buf, n - out.size ()), 0);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    out.append (buf, static_cast<std::size_t> (r));
  }
  return out;
}

double
seconds_since (Clock::time_point t)
{
  return std::chrono::duration<double> (Clock::now () - t).count ();
}

// One worker, so that a bad peer that held it would keep the next request
// from being served.
class GateTest : public fcgitest::ServiceTest {
 protected:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (1); }
  void SetUp () override
  {
    ServiceTest::SetUp ();
    ASSERT_TRUE (svc ().handle ("/a", [this] (DovrikRequest *r) {
        calls_++;
        return fcgitest::reply_ok (r, "a");
      }));
  }
  // The service answers a well-formed request and nothing was logged at
  // critical level (a check that failed inside the library).
  void expect_serving_and_no_critical ()
  {
    Response next = svc ().request (cgi ("GET", "/a"));
    EXPECT_EQ (next.out, kAnswerA) << "the next request was not served";
    EXPECT_TRUE (next.got_end_request);
    EXPECT_EQ (logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  }
  std::atomic<int> calls_{0};
};

// ---- Heads that break the rules ---------------------------------------------

struct BadHeadCase {
  const char *name;
  std::string bytes;
  std::size_t size = 0;        // when not 0, bytes.size () must be this
  int close_within_ms = 3000;  // well under the 5 s head deadline
};

void
PrintTo (const BadHeadCase &c, std::ostream *os)
{
  *os << c.name;
}

class BadHead : public GateTest, public ::testing::WithParamInterface<BadHeadCase> {};

// The peer keeps its side open, so the close it sees is the gate's verdict
// on the bytes, not the head deadline (which would come only after 5 s).
TEST_P (BadHead, IsClosedWithoutOutputOrCallback)
{
  const BadHeadCase &c = GetParam ();
  if (c.size != 0) {
    ASSERT_EQ (c.bytes.size (), c.size) << "the case's bytes are not the size it is about";
  }

  auto [got, ended, seconds] = fcgitest::run_client ([&] {
      Connection conn (sock (), c.close_within_ms);
      EXPECT_TRUE (conn.connected ());
      auto t0 = Clock::now ();
      conn.send_raw (c.bytes);  // may fail once the service has closed
      bool end = false;
      std::string bytes = conn.read_until_close (&end);
      return std::make_tuple (bytes, end, seconds_since (t0));
    });

  EXPECT_TRUE (ended) << "the connection was still open after " << c.close_within_ms << " ms";
  EXPECT_EQ (got, "") << "the service wrote " << got.size () << " bytes to a bad head";
  EXPECT_TRUE (logs ().wait_for (kAcceptFailed, 2000, true));
  expect_serving_and_no_critical ();
  EXPECT_EQ (calls_, 1) << "the bad head reached the callback";
  EXPECT_EQ (logs ().texts (), std::vector<std::string> {kAcceptFailed});
  std::printf ("closed after %.3f s\n", seconds);
}

std::string
half (const std::string &s, bool first)
{
  return first ? s.substr (0, s.size () / 2) : s.substr (s.size () / 2);
}

const BadHeadCase kBadHeads[] = {
  // The version byte of every record.
  {"version_2_on_begin_request",
   record_v (2, kBeginRequest, 1, begin_body ()) + params_of (stream_a ()) + params_end ()},
  {"version_2_on_a_params_record",
   begin_request_record (1) + record_v (2, kParams, 1, stream_a ()) + params_end ()},
  {"version_0_on_the_empty_params_record",
   begin_request_record (1) + params_of (stream_a ()) + record_v (0, kParams, 1, {})},
  // Before BEGIN_REQUEST only GET_VALUES, and only as a management record.
  {"params_before_begin", encode_record (kParams, 1, stream_a ()) + head (stream_a ())},
  {"empty_params_before_begin", params_end () + head (stream_a ())},
  {"stdin_before_begin", encode_record (kStdin, 1, "x") + head (stream_a ())},
  {"abort_before_begin", encode_record (kAbortRequest, 1, {}) + head (stream_a ())},
  {"unknown_type_12_before_begin", encode_record (12, 1, {}) + head (stream_a ())},
  {"unknown_type_200_before_begin", encode_record (200, 1, "abcdefgh") + head (stream_a ())},
  {"management_type_2_before_begin", encode_record (kAbortRequest, 0, {}) + head (stream_a ())},
  {"management_type_11_before_begin",
   encode_record (kUnknownType, 0, std::string ("\x09\0\0\0\0\0\0\0", 8)) + head (stream_a ())},
  {"management_type_200_before_begin", encode_record (200, 0, {}) + head (stream_a ())},
  {"get_values_with_a_request_id",
   encode_record (kGetValues, 1, encode_pair ("FCGI_MAX_CONNS", "")) + head (stream_a ())},
  // BEGIN_REQUEST itself.
  {"begin_with_request_id_0", encode_record (kBeginRequest, 0, begin_body ())
                                  + params_of (stream_a (), 65535, 0, 0) + params_end (0, 0)},
  {"begin_with_content_length_7", encode_record (kBeginRequest, 1, begin_body ().substr (0, 7))
                                      + params_of (stream_a ()) + params_end ()},
  {"begin_with_content_length_9", encode_record (kBeginRequest, 1, begin_body () + "x")
                                      + params_of (stream_a ()) + params_end ()},
  {"second_begin_in_the_head",
   begin_request_record (1) + begin_request_record (1) + params_of (stream_a ()) + params_end ()},
  {"begin_of_another_id_in_the_head",
   begin_request_record (1) + params_of (half (stream_a (), true)) + begin_request_record (2)
       + params_of (half (stream_a (), false)) + params_end ()},
  // After BEGIN_REQUEST only PARAMS of its id.
  {"params_with_another_id",
   begin_request_record (1) + params_of (stream_a (), 65535, 0, 2) + params_end ()},
  {"empty_params_with_another_id",
   begin_request_record (1) + params_of (stream_a ()) + params_end (0, 2)},
  {"stdin_inside_the_head",
   begin_request_record (1) + params_of (half (stream_a (), true)) + encode_record (kStdin, 1, "x")
       + params_of (half (stream_a (), false)) + params_end ()},
  {"empty_stdin_inside_the_head",
   begin_request_record (1) + params_of (stream_a ()) + stdin_end () + params_end ()},
  {"stdout_inside_the_head",
   begin_request_record (1) + params_of (stream_a ()) + encode_record (kStdout, 1, "x")
       + params_end ()},
  {"stderr_inside_the_head",
   begin_request_record (1) + params_of (stream_a ()) + encode_record (kStderr, 1, "x")
       + params_end ()},
  {"data_inside_the_head",
   begin_request_record (1) + params_of (stream_a ()) + encode_record (kData, 1, "x")
       + params_end ()},
  {"abort_inside_the_head",
   begin_request_record (1) + params_of (stream_a ()) + encode_record (kAbortRequest, 1, {})
       + params_end ()},
  {"get_values_after_begin",
   begin_request_record (1) + encode_record (kGetValues, 0, encode_pair ("FCGI_MAX_CONNS", ""))
       + params_of (stream_a ()) + params_end ()},
  {"management_record_inside_the_params",
   begin_request_record (1) + params_of (half (stream_a (), true)) + encode_record (kUnknownType, 0, {})
       + params_of (half (stream_a (), false)) + params_end ()},
  // Declared pair lengths the stream cannot hold, where a pair's length
  // runs into the next record's header.  (Those that only declare more than
  // the cap are answered: see OverCap.)
  {"two_pairs_of_0x3fffffff",
   begin_request_record (1) + encode_record (kParams, 1, hex ("bf ff ff ff 00"))
       + encode_record (kParams, 1, hex ("bf ff ff ff 00")) + params_end (), 0, 8000},
  {"pair_cut_by_the_empty_params_record",
   begin_request_record (1) + params_of (stream_a () + "\x0e\x03REQUEST_ME") + params_end ()},
  {"value_longer_than_the_stream",
   begin_request_record (1) + params_of (stream_a () + encode_pair ("X", std::string (200, 'v')).substr (0, 50))
       + params_end ()},
  {"pair_length_cut_by_the_empty_params_record",
   begin_request_record (1) + params_of (stream_a () + "\x05\x80\x00") + params_end ()},
  {"pair_cut_across_records_then_ended",
   begin_request_record (1) + params_of (stream_a ()) + encode_record (kParams, 1, "\x03\x05")
       + encode_record (kParams, 1, "ABCxy") + params_end ()},
};

INSTANTIATE_TEST_SUITE_P (Heads, BadHead, ::testing::ValuesIn (kBadHeads),
                          fcgitest::CaseName ());

// ---- Heads over the cap -----------------------------------------------------------

class OverCap : public GateTest, public ::testing::WithParamInterface<BadHeadCase> {};

// A sound head that is too big is answered with the 400 page, so that the
// web server shows its client a 400 rather than a bad gateway, then closed;
// the debug line before the warning names the limit.
TEST_P (OverCap, GetsThe400PageThenTheClose)
{
  const BadHeadCase &c = GetParam ();
  if (c.size != 0) {
    ASSERT_EQ (c.bytes.size (), c.size) << "the case's bytes are not the size it is about";
  }
  auto [got, ended] = fcgitest::run_client ([&] {
      Connection conn (sock (), c.close_within_ms);
      conn.send_raw (c.bytes);  // may fail once the service has closed
      bool end = false;
      std::string bytes = conn.read_until_close (&end);
      return std::make_pair (bytes, end);
    });
  EXPECT_TRUE (ended);
  std::vector<RawRecord> records;
  ASSERT_TRUE (parse_records (got, &records)) << got.size () << " bytes";
  Answer a = answer_of (records, 0);
  EXPECT_EQ (a.out, kPage400);
  EXPECT_TRUE (a.ended) << "END_REQUEST last";
  EXPECT_EQ (a.protocol_status, 0);
  EXPECT_TRUE (logs ().wait_for (kAcceptFailed, 2000, true));
  expect_serving_and_no_critical ();
  EXPECT_EQ (calls_, 1) << "the head over the cap reached the callback";
  EXPECT_EQ (logs ().texts (), std::vector<std::string> {kAcceptFailed});
  std::vector<std::string> debug = logs ().debug_texts ();
  ASSERT_EQ (debug.size (), 1u);
  EXPECT_NE (debug[0].find ("head-bytes 73728"), std::string::npos) << debug[0];
}

// The cap counts every byte of the head, record headers and padding too.
const BadHeadCase kOverCap[] = {
  {"one_byte_over_in_two_records", head_of_size (kHeadCap + 1, 2, 0, 0), kHeadCap + 1},
  {"one_byte_over_by_the_end_records_padding", head_of_size (kHeadCap + 1, 2, 0, 1), kHeadCap + 1},
  {"one_byte_over_in_three_padded_records", head_of_size (kHeadCap + 1, 3, 5, 3), kHeadCap + 1},
  {"far_over", head (pairs (cgi ("GET", "/a", {{"X_BIG", std::string (300000, 'b')}})))},
  // Lengths that made libfcgi abort the process (the first is its 29-byte
  // stream): no empty PARAMS record follows, so only the lengths
  // themselves show that the head cannot fit.
  {"name_length_0x7ffffffe",
   hex ("01 01 00 01 00 08 00 00  00 01 00 00 00 00 00 00"
        "01 04 00 01 00 05 00 00  ff ff ff fe 00"),
   29, 8000},
  {"name_and_value_of_0x3fffffff_each",
   begin_request_record (1) + encode_record (kParams, 1, hex ("bf ff ff ff bf ff ff ff")), 0, 8000},
};

INSTANTIATE_TEST_SUITE_P (Heads, OverCap, ::testing::ValuesIn (kOverCap),
                          fcgitest::CaseName ());

// ---- Heads that keep the rules ------------------------------------------------

struct GoodHeadCase {
  const char *name;
  std::string head;
  std::size_t size = 0;  // when not 0, head.size () must be this
};

void
PrintTo (const GoodHeadCase &c, std::ostream *os)
{
  *os << c.name;
}

class GoodHead : public GateTest, public ::testing::WithParamInterface<GoodHeadCase> {};

TEST_P (GoodHead, IsServed)
{
  const GoodHeadCase &c = GetParam ();
  if (c.size != 0) {
    ASSERT_EQ (c.head.size (), c.size) << "the case's head is not the size it is about";
  }

  Response r = fcgitest::run_client ([&] {
      Connection conn (sock ());
      conn.send_raw (c.head + stdin_end ());
      return conn.read_response ();
    });
  EXPECT_EQ (r.out, kAnswerA);
  EXPECT_TRUE (r.got_end_request);
  EXPECT_EQ (r.protocol_status, 0);
  EXPECT_EQ (calls_, 1);
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

const GoodHeadCase kGoodHeads[] = {
  {"one_record", head (stream_a ())},
  {"one_byte_records", head (stream_a (), 1)},
  {"pairs_spanning_records_with_four_byte_lengths",
   head (pairs (cgi ("GET", "/a", {{"HTTP_X_" + std::string (300, 'n'), std::string (500, 'v')}}),
                true),
         7)},
  {"padded_records", head (stream_a (), 5, 7, 255)},
  {"empty_name_and_value", head (pairs (cgi ("GET", "/a", {{"", ""}, {"X_EMPTY", ""}})))},
  {"exactly_65536_bytes_in_one_record", head_of_size (65536, 1, 0, 0), 65536},
  {"exactly_65536_bytes_with_the_end_records_padding", head_of_size (65536, 1, 0, 8), 65536},
  {"exactly_65536_bytes_in_three_padded_records", head_of_size (65536, 3, 5, 3), 65536},
  // nginx's largest: one PARAMS record of 65535 bytes, padded.
  {"nginx_largest_65568_bytes", head_of_size (65568, 1, 1, 0), 65568},
  {"exactly_the_cap_in_two_records", head_of_size (kHeadCap, 2, 0, 0), kHeadCap},
};

INSTANTIATE_TEST_SUITE_P (Heads, GoodHead, ::testing::ValuesIn (kGoodHeads),
                          fcgitest::CaseName ());

// ---- Roles other than RESPONDER -----------------------------------------------

struct RoleCase {
  const char *name;
  std::uint16_t role;
  bool keep_conn;
};

void
PrintTo (const RoleCase &c, std::ostream *os)
{
  *os << c.name;
}

class OtherRole : public GateTest, public ::testing::WithParamInterface<RoleCase> {};

// FCGI_UNKNOWN_ROLE for the request's id, then the close, even when the
// web server asked to keep the connection.
TEST_P (OtherRole, GetsUnknownRoleThenTheClose)
{
  const RoleCase &c = GetParam ();
  auto [resp, rest, ended] = fcgitest::run_client ([&] {
      Connection conn (sock (), 3000);
      std::string bytes = encode_record (kBeginRequest, 1,
                                         begin_body (c.role, c.keep_conn ? fcgitest::kFlagKeepConn : 0))
                          + params_of (stream_a ()) + params_end () + stdin_end ();
      conn.send_raw (bytes);
      Response r = conn.read_response ();
      bool end = false;
      std::string after = conn.read_until_close (&end);
      return std::make_tuple (r, after, end);
    });

  EXPECT_TRUE (resp.got_end_request) << "no END_REQUEST for role " << c.role;
  EXPECT_EQ (resp.protocol_status, 3) << "not FCGI_UNKNOWN_ROLE";
  EXPECT_EQ (resp.app_status, 0u);
  EXPECT_EQ (resp.out, "");
  EXPECT_EQ (resp.err, "");
  EXPECT_TRUE (resp.others.empty ());
  EXPECT_EQ (rest, "");
  EXPECT_TRUE (ended || resp.eof || resp.reset) << "the connection stayed open";
  EXPECT_TRUE (logs ().wait_for (kAcceptFailed, 2000, true));
  expect_serving_and_no_critical ();
  EXPECT_EQ (calls_, 1) << "a request of role " << c.role << " reached the callback";
  EXPECT_EQ (logs ().texts (), std::vector<std::string> {kAcceptFailed});
}

INSTANTIATE_TEST_SUITE_P (
    Roles, OtherRole,
    ::testing::Values (RoleCase{"authorizer", 2, false}, RoleCase{"filter", 3, false},
                       RoleCase{"seven", 7, false}, RoleCase{"zero", 0, false},
                       RoleCase{"all_ones", 0xffff, false},
                       RoleCase{"authorizer_on_a_kept_connection", 2, true},
                       RoleCase{"filter_on_a_kept_connection", 3, true}),
    fcgitest::CaseName ());

// ---- GET_VALUES --------------------------------------------------------------

using Names = std::vector<std::string>;

std::string
get_values (const Names &names)
{
  std::string content;
  for (const auto &n : names)
    content += encode_pair (n, "");
  return encode_record (kGetValues, 0, content);
}

// The answer for one record: each known name asked, once, in the order
// first asked, padded to a multiple of 8 with zero bytes.
std::string
get_values_result (const Names &known)
{
  static const std::map<std::string, std::string> values = {
    {"FCGI_MAX_CONNS", "1"}, {"FCGI_MAX_REQS", "1"}, {"FCGI_MPXS_CONNS", "0"}};
  std::string content;
  for (const auto &n : known)
    content += encode_pair (n, values.at (n));
  return encode_record (kGetValuesResult, 0, content,
                        static_cast<std::uint8_t> ((8 - content.size () % 8) % 8));
}

Names
repeat (const Names &names, int times)
{
  Names out;
  for (int i = 0; i < times; i++)
    out.insert (out.end (), names.begin (), names.end ());
  return out;
}

struct GetValuesCase {
  const char *name;
  std::vector<Names> asked;     // one entry per GET_VALUES record
  std::vector<Names> answered;  // the names each answer lists
};

void
PrintTo (const GetValuesCase &c, std::ostream *os)
{
  *os << c.name;
}

class GetValues : public GateTest, public ::testing::WithParamInterface<GetValuesCase> {};

// The records come in front of a request in one write; each is answered,
// then the request is.
TEST_P (GetValues, AreAnsweredThenTheRequestIsServed)
{
  const GetValuesCase &c = GetParam ();
  std::string bytes;
  for (const auto &names : c.asked)
    bytes += get_values (names);
  std::string expected;
  for (const auto &names : c.answered)
    expected += get_values_result (names);

  auto [got, ended] = fcgitest::run_client ([&] {
      Connection conn (sock ());
      conn.send_raw (bytes + head (stream_a ()) + stdin_end ());
      bool end = false;
      std::string all = conn.read_until_close (&end);
      return std::make_pair (all, end);
    });

  EXPECT_TRUE (ended);
  std::vector<RawRecord> records;
  ASSERT_TRUE (parse_records (got, &records)) << "the answer ends inside a record";
  ASSERT_GE (got.size (), expected.size ());
  EXPECT_EQ (got.substr (0, expected.size ()), expected)
      << "the GET_VALUES answers are not byte for byte as expected";
  Answer a = answer_of (records, c.answered.size ());
  EXPECT_EQ (a.out, kAnswerA);
  EXPECT_TRUE (a.ended);
  EXPECT_EQ (calls_, 1);
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

const Names kMaxConns = {"FCGI_MAX_CONNS"};
const Names kAllThree = {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"};

// libfcgi's own answer overflowed a 64-byte stack buffer from four known
// names on, which aborted the process.
INSTANTIATE_TEST_SUITE_P (
    Records, GetValues,
    ::testing::Values (
        GetValuesCase{"max_conns_once", {kMaxConns}, {kMaxConns}},
        GetValuesCase{"max_conns_three_times", {repeat (kMaxConns, 3)}, {kMaxConns}},
        GetValuesCase{"max_conns_forty_times", {repeat (kMaxConns, 40)}, {kMaxConns}},
        GetValuesCase{"all_three_forty_times", {repeat (kAllThree, 40)}, {kAllThree}},
        GetValuesCase{"in_the_order_first_asked",
                      {{"FCGI_MPXS_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS", "FCGI_MAX_CONNS"}},
                      {{"FCGI_MPXS_CONNS", "FCGI_MAX_REQS", "FCGI_MAX_CONNS"}}},
        GetValuesCase{"unknown_names_only",
                      {{"FCGI_X", "fcgi_max_conns", "FCGI_MAX_CONNS_", "FCGI_MAX_CONN", ""}},
                      {{}}},
        GetValuesCase{"unknown_names_between_known_ones",
                      {{"X_FIRST", "FCGI_MAX_REQS", "FCGI_MAX_REQS=1", "FCGI_MAX_CONNS", "Y"}},
                      {{"FCGI_MAX_REQS", "FCGI_MAX_CONNS"}}},
        GetValuesCase{"empty_record", {{}}, {{}}},
        GetValuesCase{"each_record_its_own_answer",
                      {kMaxConns, {"FCGI_MPXS_CONNS"}, repeat (kAllThree, 2)},
                      {kMaxConns, {"FCGI_MPXS_CONNS"}, kAllThree}}),
    fcgitest::CaseName ());

// A web server may ask on a connection and wait: the answer must not wait
// for anything beyond the record itself, and comes only once the record is
// complete.
TEST_F (GateTest, GetValuesAloneIsAnsweredAtOnce)
{
  const std::string asked = get_values (kAllThree);
  const std::string answer = get_values_result (kAllThree);
  auto [early, first, second, resp] = fcgitest::run_client ([&] {
      Connection conn (sock (), 3000);
      conn.send_raw (asked.substr (0, asked.size () - 5));
      pollfd p = {conn.fd (), POLLIN, 0};
      bool answered_early = poll (&p, 1, 300) != 0;
      conn.send_raw (asked.substr (asked.size () - 5));
      std::string one = read_bytes (conn, answer.size ());
      conn.send_raw (get_values (kMaxConns));
      std::string two = read_bytes (conn, get_values_result (kMaxConns).size ());
      conn.send_raw (head (stream_a ()) + stdin_end ());
      return std::make_tuple (answered_early, one, two, conn.read_response ());
    });
  EXPECT_FALSE (early) << "something came back before the record was complete";
  EXPECT_EQ (first, answer);
  EXPECT_EQ (second, get_values_result (kMaxConns));
  EXPECT_EQ (resp.out, kAnswerA);
  EXPECT_TRUE (resp.got_end_request);
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

// Leading GET_VALUES records count towards the head's cap.
TEST_F (GateTest, GetValuesCountTowardsTheHeadCap)
{
  const std::string asked = get_values (kMaxConns);
  const std::string answer = get_values_result (kMaxConns);
  for (std::size_t total : {kHeadCap, kHeadCap + 1}) {
    SCOPED_TRACE (total);
    const std::string bytes = asked + head_of_size (total - asked.size (), 2, 0, 0);
    ASSERT_EQ (bytes.size (), total);
    auto [got, ended] = fcgitest::run_client ([&] {
        Connection conn (sock (), 3000);
        conn.send_raw (bytes + stdin_end ());
        bool end = false;
        std::string all = conn.read_until_close (&end);
        return std::make_pair (all, end);
      });
    EXPECT_TRUE (ended);
    ASSERT_GE (got.size (), answer.size ());
    EXPECT_EQ (got.substr (0, answer.size ()), answer);
    std::vector<RawRecord> records;
    ASSERT_TRUE (parse_records (got, &records));
    if (total == kHeadCap) {
      EXPECT_EQ (answer_of (records, 1).out, kAnswerA);
      EXPECT_EQ (calls_, 1);
      EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
    } else {
      EXPECT_EQ (answer_of (records, 1).out, kPage400) << "the head over the cap was served";
      EXPECT_TRUE (logs ().wait_for (kAcceptFailed, 2000, true));
      EXPECT_EQ (calls_, 1);
      EXPECT_EQ (logs ().texts (), std::vector<std::string> {kAcceptFailed});
    }
  }
  expect_serving_and_no_critical ();
}

// ---- The head deadline -----------------------------------------------------------

// The deadline a case runs under.  The default is proved once, at its own
// 5 s; the same case with a short deadline set through the limits API
// checks the same rules without waiting out 5 s, and every wait in it is
// the same fraction of the deadline, so both cases make the same peers.
struct Deadline {
  const char *name;
  gint64 set_ms;  // what dovrik_set_limit is given; 0: left at the default
  gint64 ms;      // the deadline the case expects
};

void
PrintTo (const Deadline &d, std::ostream *os)
{
  *os << d.name;
}

const Deadline kDeadlines[] = {
  {"default_5_s", 0, 5000},
  {"short", 300, 300},
};

class HeadDeadline : public GateTest, public ::testing::WithParamInterface<Deadline> {
 protected:
  void SetUp () override
  {
    GateTest::SetUp ();
    if (GetParam ().set_ms != 0) {
      ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_TIMEOUT_MS,
                                     GetParam ().set_ms, nullptr));
    }
    ASSERT_EQ (dovrik_get_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_TIMEOUT_MS), GetParam ().ms);
  }
  // @fraction of the deadline.
  std::chrono::milliseconds of_deadline (double fraction) const
  {
    return std::chrono::milliseconds (std::llround (fraction * static_cast<double> (GetParam ().ms)));
  }
};

// Peers of every slow kind at once, on a service with one worker: each is
// cut off a deadline after its acceptance (a new connection) or after its
// first byte (a kept connection), and meanwhile well-formed requests are
// served at once.  An idle kept connection is never cut off: it asked for
// nothing.
TEST_P (HeadDeadline, SlowHeadsAreCutOffWithoutHoldingTheWorker)
{
  const double deadline = static_cast<double> (GetParam ().ms) / 1000.0;
  // The clients' own socket timeout: past the latest close the checks allow.
  const int client_timeout_ms = static_cast<int> (GetParam ().ms) + 7000;
  struct Slow {
    const char *kind;
    double seconds = -1;  // from the moment its deadline began to the close
    std::string got = {};
  };
  std::vector<Slow> slow = {{"silent"}, {"begin_then_silent"}, {"half_a_head"},
                            {"trickling"}, {"kept_then_one_byte"}};
  Options kept;
  kept.keep_conn = true;

  // Waits for the close; the seconds since @since, or -1 if none came.
  auto wait_close = [] (Connection &c, Clock::time_point since, std::string *got) {
      bool ended = false;
      *got = c.read_until_close (&ended);
      return ended ? seconds_since (since) : -1.0;
    };

  int served = 0, served_before_first_cut = 0;
  Response kept_late;
  double kept_late_idle = 0;
  std::atomic<int> cut{0};
  fcgitest::run_client ([&] {
      std::vector<std::thread> peers;
      peers.emplace_back ([&] {
          Connection c (sock (), client_timeout_ms);
          slow[0].seconds = wait_close (c, Clock::now (), &slow[0].got);
          cut++;
        });
      peers.emplace_back ([&] {
          Connection c (sock (), client_timeout_ms);
          auto t0 = Clock::now ();
          c.send_begin ();
          slow[1].seconds = wait_close (c, t0, &slow[1].got);
          cut++;
        });
      peers.emplace_back ([&] {
          Connection c (sock (), client_timeout_ms);
          auto t0 = Clock::now ();
          std::string h = head (stream_a ());
          c.send_raw (h.substr (0, h.size () - 3));
          slow[2].seconds = wait_close (c, t0, &slow[2].got);
          cut++;
        });
      peers.emplace_back ([&] {
          Connection c (sock (), client_timeout_ms);
          auto t0 = Clock::now ();
          const std::string h = head (stream_a ()) + stdin_end ();
          // A byte every fifth of the deadline: progress never makes up
          // for a head that takes longer than the deadline in all.
          const int gap_ms = static_cast<int> (of_deadline (0.2).count ());
          for (std::size_t i = 0; i < h.size (); i++) {
            pollfd p = {c.fd (), POLLIN, 0};
            if (poll (&p, 1, gap_ms) != 0)
              break;
            if (!c.send_raw (h.substr (i, 1)))
              break;
          }
          slow[3].seconds = wait_close (c, t0, &slow[3].got);
          cut++;
        });
      peers.emplace_back ([&] {
          Connection c (sock (), client_timeout_ms);
          c.send_request (cgi ("GET", "/a"), {}, kept);
          if (c.read_response ().out != kAnswerA)
            return;
          // Idle for half the deadline, then one byte: its deadline begins
          // with that byte, so the close comes a whole deadline later, not
          // half of one.
          std::this_thread::sleep_for (of_deadline (0.5));
          auto t0 = Clock::now ();
          c.send_raw (begin_request_record (1, 1, fcgitest::kFlagKeepConn).substr (0, 1));
          slow[4].seconds = wait_close (c, t0, &slow[4].got);
          cut++;
        });
      peers.emplace_back ([&] {
          Connection c (sock (), client_timeout_ms);
          c.send_request (cgi ("GET", "/a"), {}, kept);
          if (c.read_response ().out != kAnswerA)
            return;
          auto t0 = Clock::now ();
          std::this_thread::sleep_for (of_deadline (1.3));
          kept_late_idle = seconds_since (t0);
          c.send_request (cgi ("GET", "/a"), {}, kept);
          kept_late = c.read_response ();
        });
      // Well-formed requests while the slow peers wait, on the one worker.
      std::this_thread::sleep_for (of_deadline (0.04));
      for (int i = 0; i < 20; i++) {
        Response r = fcgitest::request (sock (), cgi ("GET", "/a"));
        served += r.out == kAnswerA;
        served_before_first_cut += r.out == kAnswerA && cut == 0;
        std::this_thread::sleep_for (of_deadline (0.02));
      }
      for (auto &t : peers)
        t.join ();
    });

  for (const Slow &s : slow) {
    SCOPED_TRACE (s.kind);
    EXPECT_GE (s.seconds, 0.8 * deadline) << "cut off before its deadline was over";
    EXPECT_LE (s.seconds, deadline + 2.5) << "not cut off in time (-1: never)";
    EXPECT_EQ (s.got, "");
    std::printf ("%s: closed after %.2f s\n", s.kind, s.seconds);
  }
  EXPECT_EQ (served, 20);
  EXPECT_GT (served_before_first_cut, 0) << "the slow peers held the only worker";
  EXPECT_GE (kept_late_idle, 1.2 * deadline);
  EXPECT_EQ (kept_late.out, kAnswerA) << "an idle kept connection was cut off";
  EXPECT_FALSE (kept_late.eof || kept_late.reset);
  logs ().wait_for_count (slow.size (), 2000, true);
  EXPECT_EQ (logs ().count (kAcceptFailed), slow.size ());
  EXPECT_EQ (logs ().count (), slow.size ()) << "other lines were logged";
}

INSTANTIATE_TEST_SUITE_P (Deadlines, HeadDeadline, ::testing::ValuesIn (kDeadlines),
                          fcgitest::CaseName ());

// Release does not wait for heads that have not arrived: it closes those
// connections at once.
TEST_F (GateTest, ReleaseClosesConnectionsWaitingForTheirHeadAtOnce)
{
  constexpr int kPeers = 6;
  std::vector<std::unique_ptr<Connection>> peers;
  fcgitest::run_client ([&] {
      for (int i = 0; i < kPeers; i++) {
        peers.push_back (std::make_unique<Connection> (sock (), 5000));
        std::string h = head (stream_a ());
        if (i % 3 == 1)
          peers.back ()->send_begin ();
        else if (i % 3 == 2)
          peers.back ()->send_raw (h.substr (0, h.size () - 1));
      }
    });
  // Every peer is taken in and waits for its head.
  fcgitest::pump_until ([] { return false; }, 300);

  auto t0 = Clock::now ();
  svc ().release ();
  const double release_seconds = seconds_since (t0);

  std::vector<std::thread> readers;
  std::vector<int> ended (kPeers, 0);
  std::vector<double> when (kPeers, -1);
  for (int i = 0; i < kPeers; i++)
    readers.emplace_back ([&, i] {
        bool end = false;
        std::string got = peers[i]->read_until_close (&end);
        ended[i] = end && got.empty ();
        when[i] = seconds_since (t0);
      });
  for (auto &t : readers)
    t.join ();

  EXPECT_LT (release_seconds, 2.0) << "release waited for heads that had not arrived";
  for (int i = 0; i < kPeers; i++) {
    EXPECT_TRUE (ended[i]) << "peer " << i << " was not closed without output";
    EXPECT_LT (when[i], 2.5) << "peer " << i;
  }
  EXPECT_EQ (logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
}

}  // namespace
