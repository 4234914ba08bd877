/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A small blocking FastCGI client over a Unix-domain socket, shared by the
// load generator and the query-parse micro-benchmark.  It speaks the
// records a web server sends (BEGIN_REQUEST, PARAMS, STDIN) and reads the
// answer up to END_REQUEST, keeping only what a benchmark needs to judge
// it: the status line and, when asked, the body.
#ifndef DOVRIK_BENCH_FCGI_CLIENT_H
#define DOVRIK_BENCH_FCGI_CLIENT_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bench {

enum RecordType : uint8_t {
  kBeginRequest = 1,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
};

constexpr uint8_t kFlagKeepConn = 1;
constexpr size_t kMaxRecordContent = 65535;

inline void
append_header (std::string &out, uint8_t type, size_t length, uint8_t padding = 0)
{
  const uint16_t request_id = 1;
  out.push_back (1);
  out.push_back (static_cast<char> (type));
  out.push_back (static_cast<char> (request_id >> 8));
  out.push_back (static_cast<char> (request_id & 0xff));
  out.push_back (static_cast<char> ((length >> 8) & 0xff));
  out.push_back (static_cast<char> (length & 0xff));
  out.push_back (static_cast<char> (padding));
  out.push_back (0);
}

inline void
append_length (std::string &out, size_t n)
{
  if (n < 128) {
    out.push_back (static_cast<char> (n));
  } else {
    out.push_back (static_cast<char> (0x80 | ((n >> 24) & 0x7f)));
    out.push_back (static_cast<char> ((n >> 16) & 0xff));
    out.push_back (static_cast<char> ((n >> 8) & 0xff));
    out.push_back (static_cast<char> (n & 0xff));
  }
}

// Splits a stream's content into records, padding each to 8 bytes as web
// servers do, followed by the empty record that ends the stream.
inline void
append_stream (std::string &out, uint8_t type, const std::string &content)
{
  size_t pos = 0;
  while (pos < content.size ()) {
    // 65528 keeps the padded record inside the 16-bit length.
    size_t n = std::min (content.size () - pos, size_t (65528));
    uint8_t padding = static_cast<uint8_t> ((8 - n % 8) % 8);
    append_header (out, type, n, padding);
    out.append (content, pos, n);
    out.append (padding, '\0');
    pos += n;
  }
  append_header (out, type, 0);
}

using Params = std::vector<std::pair<std::string, std::string>>;

// The whole byte image of one request: built once, sent many times.
inline std::string
build_request (const Params &params, const std::string &body, bool keep_conn)
{
  std::string out;
  append_header (out, kBeginRequest, 8);
  out.push_back (0);
  out.push_back (1);  // responder role
  out.push_back (static_cast<char> (keep_conn ? kFlagKeepConn : 0));
  out.append (5, '\0');

  std::string pairs;
  for (const auto &p : params) {
    append_length (pairs, p.first.size ());
    append_length (pairs, p.second.size ());
    pairs += p.first;
    pairs += p.second;
  }
  append_stream (out, kParams, pairs);
  append_stream (out, kStdin, body);
  return out;
}

// Parameters a web server sends for a simple request; nginx's set, cut to
// the ones a FastCGI service looks at.
inline Params
standard_params (const std::string &method, const std::string &uri, size_t body_len)
{
  std::string path = uri.substr (0, uri.find ('?'));
  std::string query = uri.find ('?') == std::string::npos ? "" : uri.substr (uri.find ('?') + 1);
  Params p = {
    {"QUERY_STRING", query},
    {"REQUEST_METHOD", method},
    {"CONTENT_TYPE", body_len ? "application/octet-stream" : ""},
    {"CONTENT_LENGTH", body_len ? std::to_string (body_len) : ""},
    {"SCRIPT_NAME", path},
    {"REQUEST_URI", uri},
    {"DOCUMENT_URI", path},
    {"DOCUMENT_ROOT", "/var/www"},
    {"SERVER_PROTOCOL", "HTTP/1.1"},
    {"REQUEST_SCHEME", "http"},
    {"GATEWAY_INTERFACE", "CGI/1.1"},
    {"SERVER_SOFTWARE", "bench"},
    {"REMOTE_ADDR", "127.0.0.1"},
    {"REMOTE_PORT", "40000"},
    {"SERVER_ADDR", "127.0.0.1"},
    {"SERVER_PORT", "80"},
    {"SERVER_NAME", "localhost"},
    {"HTTP_HOST", "localhost"},
    {"HTTP_USER_AGENT", "fcgi-load"},
    {"HTTP_ACCEPT", "*/*"},
  };
  return p;
}

enum class Outcome { kOk, kRefused, kReset, kEmpty, kBadStatus, kTimeout };

inline const char *
outcome_name (Outcome o)
{
  switch (o) {
  case Outcome::kOk: return "ok";
  case Outcome::kRefused: return "refused";
  case Outcome::kReset: return "reset";
  case Outcome::kEmpty: return "empty";
  case Outcome::kBadStatus: return "bad_status";
  case Outcome::kTimeout: return "timeout";
  }
  return "?";
}

// One connection.  Blocking I/O with a receive timeout, so that a server
// that stops answering ends the run instead of hanging it.
class Connection {
public:
  Connection () = default;
  Connection (const Connection &) = delete;
  Connection &operator= (const Connection &) = delete;
  ~Connection () { close (); }

  bool is_open () const { return fd_ >= 0; }

  // Returns 0 or the errno of the failed socket()/connect().
  int open (const std::string &path, int timeout_ms)
  {
    close ();
    fd_ = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      return errno;
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt (fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt (fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy (addr.sun_path, path.c_str (), sizeof addr.sun_path - 1);
    if (::connect (fd_, reinterpret_cast<struct sockaddr *> (&addr), sizeof addr) < 0) {
      int e = errno;
      close ();
      return e;
    }
    return 0;
  }

  void close ()
  {
    if (fd_ >= 0)
      ::close (fd_);
    fd_ = -1;
    pending_.clear ();
    pending_pos_ = 0;
  }

  // Sends one request image and reads its answer.  The body, when
  // wanted, is the STDOUT content after the header block.
  Outcome exchange (const std::string &request, int expect_status, std::string *body = nullptr)
  {
    if (!send_all (request))
      return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::kTimeout : Outcome::kReset;

    std::string head;  // start of STDOUT, enough for the status line
    size_t stdout_bytes = 0;
    if (body)
      body->clear ();
    for (;;) {
      uint8_t hdr[8];
      Outcome o = read_exact (hdr, 8, stdout_bytes == 0);
      if (o != Outcome::kOk)
        return o;
      size_t len = (size_t (hdr[4]) << 8) | hdr[5];
      size_t padding = hdr[6];
      content_.resize (len + padding);
      if (len + padding > 0) {
        o = read_exact (reinterpret_cast<uint8_t *> (&content_[0]), len + padding, false);
        if (o != Outcome::kOk)
          return o;
      }
      if (hdr[1] == kStdout) {
        stdout_bytes += len;
        if (body)
          body->append (content_, 0, len);
        else if (head.size () < 512)
          head.append (content_, 0, std::min (len, 512 - head.size ()));
      } else if (hdr[1] == kEndRequest) {
        break;
      }
    }
    if (stdout_bytes == 0)
      return Outcome::kEmpty;
    const std::string &h = body ? *body : head;
    if (status_of (h) != expect_status)
      return Outcome::kBadStatus;
    if (body) {
      size_t end = body->find ("\r\n\r\n");
      body->erase (0, end == std::string::npos ? 0 : end + 4);
    }
    return Outcome::kOk;
  }

private:
  // CGI: no Status line means 200.
  static int status_of (const std::string &h)
  {
    size_t end = h.find ("\r\n\r\n");
    std::string headers = h.substr (0, end);
    size_t pos = 0;
    while (pos < headers.size ()) {
      size_t eol = headers.find ("\r\n", pos);
      std::string line = headers.substr (pos, eol == std::string::npos ? std::string::npos : eol - pos);
      if (strncasecmp (line.c_str (), "Status:", 7) == 0)
        return std::atoi (line.c_str () + 7);
      if (eol == std::string::npos)
        break;
      pos = eol + 2;
    }
    return end == std::string::npos ? -1 : 200;
  }

  bool send_all (const std::string &data)
  {
    size_t off = 0;
    while (off < data.size ()) {
      ssize_t n = ::send (fd_, data.data () + off, data.size () - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      off += size_t (n);
    }
    return true;
  }

  // An EOF before the first byte of an answer is an empty answer (the
  // server dropped the connection); anywhere else it cut the answer short.
  Outcome read_exact (uint8_t *dst, size_t n, bool eof_is_empty)
  {
    while (n > 0) {
      if (pending_pos_ < pending_.size ()) {
        size_t k = std::min (n, pending_.size () - pending_pos_);
        std::memcpy (dst, pending_.data () + pending_pos_, k);
        pending_pos_ += k;
        dst += k;
        n -= k;
        eof_is_empty = false;
        continue;
      }
      pending_.resize (65536);
      pending_pos_ = 0;
      ssize_t r = ::recv (fd_, &pending_[0], pending_.size (), 0);
      if (r < 0 && errno == EINTR) {
        pending_.clear ();
        continue;
      }
      if (r <= 0) {
        int e = errno;
        pending_.clear ();
        if (r == 0)
          return eof_is_empty ? Outcome::kEmpty : Outcome::kReset;
        if (e == EAGAIN || e == EWOULDBLOCK)
          return Outcome::kTimeout;
        return Outcome::kReset;
      }
      pending_.resize (size_t (r));
    }
    return Outcome::kOk;
  }

  int fd_ = -1;
  std::string pending_;
  size_t pending_pos_ = 0;
  std::string content_;
};

}  // namespace bench

#endif
