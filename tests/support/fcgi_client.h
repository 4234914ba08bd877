/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small FastCGI client for the tests: it plays the web server's side over
 * a real AF_UNIX socket and writes real records, so the library is always
 * exercised through its actual socket and libfcgi's actual parser.
 *
 * Every socket gets a receive and a send timeout (10 s by default), so a
 * test that waits for an answer that never comes fails instead of hanging.
 *
 * Typical use:
 *   auto r = fcgitest::request (sock, fcgitest::cgi ("GET", "/a?x=1"));
 *   EXPECT_EQ (r.status (), 200);
 *
 * Several requests on one kept connection:
 *   fcgitest::Connection c (sock);
 *   fcgitest::Options o; o.keep_conn = true;
 *   c.send_request (params, "", o);  auto r1 = c.read_response ();
 *   c.send_request (params, "", o);  auto r2 = c.read_response ();
 */
#ifndef FCGITEST_FCGI_CLIENT_H
#define FCGITEST_FCGI_CLIENT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fcgitest {

/* Record types and constants of the FastCGI protocol, version 1. */
enum RecordType : std::uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};
constexpr std::uint16_t kRoleResponder = 1;
constexpr std::uint8_t kFlagKeepConn = 1;
constexpr std::size_t kMaxRecordContent = 65535;

/* CGI parameters in the order they are sent; names may repeat. */
using Params = std::vector<std::pair<std::string, std::string>>;

/* The usual minimum: REQUEST_METHOD and REQUEST_URI, then @extra. */
Params cgi (const std::string &method, const std::string &uri,
            Params extra = {});

struct Options {
  std::uint16_t request_id = 1;
  std::uint16_t role = kRoleResponder;
  bool keep_conn = false;         /* sets FCGI_KEEP_CONN in BEGIN_REQUEST */
  bool long_lengths = false;      /* 4-byte lengths even for short names/values */
  std::size_t stdin_chunk = kMaxRecordContent; /* bytes per STDIN record */
  std::size_t params_chunk = kMaxRecordContent; /* bytes per PARAMS record */
  int timeout_ms = 10000;         /* receive and send timeout of the socket */
};

/* Encoders: the exact bytes of one record or one name-value pair, for tests
 * that assemble a stream by hand (Connection::send_raw). */
std::string encode_record (std::uint8_t type, std::uint16_t request_id,
                           std::string_view content, std::uint8_t padding = 0);
std::string encode_pair (std::string_view name, std::string_view value,
                         bool long_lengths = false);
std::string begin_request_record (std::uint16_t request_id,
                                  std::uint16_t role = kRoleResponder,
                                  std::uint8_t flags = 0);
/* The PARAMS records for @params (split every @chunk bytes, so pairs may
 * span records), without the empty terminator record. */
std::string params_records (std::uint16_t request_id, const Params &params,
                            bool long_lengths = false,
                            std::size_t chunk = kMaxRecordContent);
/* STDIN records for @body in pieces of at most @chunk bytes, without the
 * empty terminator record. */
std::string stdin_records (std::uint16_t request_id, std::string_view body,
                           std::size_t chunk = kMaxRecordContent);

/* One record as received. */
struct Record {
  std::uint8_t type = 0;
  std::uint16_t request_id = 0;
  std::string content;
};

/* What came back on a connection. */
struct Response {
  std::string out;              /* STDOUT content of our request, in order */
  std::string err;              /* STDERR content of our request */
  std::vector<Record> others;   /* every other record (other ids, management) */
  bool got_end_request = false;
  std::uint32_t app_status = 0;
  std::uint8_t protocol_status = 0;
  bool eof = false;             /* peer closed (orderly, or mid-record) */
  bool reset = false;           /* ECONNRESET, which counts as an end too */
  bool timed_out = false;       /* nothing arrived within the timeout */
  int connect_errno = 0;        /* request(): set when connect () failed */
  std::size_t bytes_received = 0; /* raw bytes, headers included */

  /* The number in the "Status:" header line of out, or 0 when out has no
   * header block or no Status line. */
  int status () const;
  /* out after the first blank line (CR LF CR LF); "" when there is none. */
  std::string body () const;
  /* The connection was made and ended (EOF or reset) before a single byte
   * came back: how a dropped or abandoned request looks from the web
   * server. */
  bool closed_silently () const;
};

/* One client connection.  Move-only; closes its socket on destruction.
 * Send functions return false on a failed write (EPIPE is reported, never
 * raised as a signal). */
class Connection {
 public:
  explicit Connection (const std::string &socket_path, int timeout_ms = 10000);
  /* Over TCP to @address, "IPV4:PORT" or "[IPV6]:PORT", from @source (an
   * address of this host to bind first, e.g. "127.0.0.2"; empty: the
   * kernel's choice). */
  static Connection tcp (const std::string &address, const std::string &source = {},
                         int timeout_ms = 10000);
  Connection (Connection &&other) noexcept;
  Connection &operator= (Connection &&other) noexcept;
  Connection (const Connection &) = delete;
  Connection &operator= (const Connection &) = delete;
  ~Connection ();

  bool connected () const { return fd_ >= 0; }
  int connect_errno () const { return connect_errno_; }
  int fd () const { return fd_; }

  /* Raw mode: any bytes, malformed or truncated records included. */
  bool send_raw (std::string_view bytes);

  bool send_begin (std::uint16_t request_id = 1, bool keep_conn = false,
                   std::uint16_t role = kRoleResponder);
  bool send_params (const Params &params, std::uint16_t request_id = 1,
                    bool long_lengths = false);
  bool send_params_end (std::uint16_t request_id = 1);
  bool send_stdin (std::string_view body, std::uint16_t request_id = 1,
                   std::size_t chunk = kMaxRecordContent);
  bool send_stdin_end (std::uint16_t request_id = 1);

  /* A whole request: BEGIN_REQUEST, PARAMS, empty PARAMS, STDIN (when
   * @body is not empty), empty STDIN. */
  bool send_request (const Params &params, std::string_view body = {},
                     const Options &options = {});

  /* Reads records until END_REQUEST for @request_id, EOF, a reset or the
   * timeout.  On a kept connection, call it once per request. */
  Response read_response (std::uint16_t request_id = 1);

  /* Reads until the peer ends the connection (or the timeout); returns
   * whatever bytes arrived. */
  std::string read_until_close (bool *ended = nullptr);

  void shutdown_write ();
  void close ();

 private:
  Connection () = default;

  int fd_ = -1;
  int connect_errno_ = 0;
};

/* connect + send_request + read_response in one call. */
Response request (const std::string &socket_path, const Params &params,
                  std::string_view body = {}, const Options &options = {});

} // namespace fcgitest

#endif
