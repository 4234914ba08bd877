/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "fcgi_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace fcgitest {

// Plays the web server's side of FastCGI: it encodes requests into records, sends them over a Unix
// or TCP socket and decodes the records that come back. The encoding functions only build strings;
// Connection writes them, either step by step or as a whole request. In the step-by-step form the
// caller keeps the order itself: begin, parameters, their empty end record, body, its empty end
// record. A Connection owns one descriptor, which is -1 when there is no connection, and sends
// then return false. A Response holds whatever arrived together with how the reading ended, so a
// partial answer can still be examined.
Params
cgi (const std::string &method, const std::string &uri, Params extra)
{
  Params p{{"REQUEST_METHOD", method}, {"REQUEST_URI", uri}};
  for (auto &kv : extra)
    p.push_back (std::move (kv));
  return p;
}

// Builds the 8-byte header, the content and then zero bytes as padding. Numbers go high byte
// first: 300 bytes of content are written as 1 and 44. Empty content gives a bare header, which is
// how a stream is ended.
std::string
encode_record (std::uint8_t type, std::uint16_t request_id,
               std::string_view content, std::uint8_t padding)
{
  if (content.size () > kMaxRecordContent)
    abort (); /* a test bug: split before encoding */
  std::string r;
  r.reserve (8 + content.size () + padding);
  r.push_back (1); /* version */
  r.push_back (static_cast<char> (type));
  r.push_back (static_cast<char> (request_id >> 8));
  r.push_back (static_cast<char> (request_id & 0xff));
  r.push_back (static_cast<char> (content.size () >> 8));
  r.push_back (static_cast<char> (content.size () & 0xff));
  r.push_back (static_cast<char> (padding));
  r.push_back (0);
  r.append (content);
  r.append (padding, '\0');
  return r;
}

// The top bit of the first byte tells the reader which form follows. A length of 5 is the single
// byte 5, or 80 00 00 05 in hex when the long form is forced; 200 needs the long form, 80 00 00
// c8.
static void
append_length (std::string &out, std::size_t n, bool long_form)
{
  if (n < 128 && !long_form)
    {
      out.push_back (static_cast<char> (n));
      return;
    }
  out.push_back (static_cast<char> (((n >> 24) & 0x7f) | 0x80));
  out.push_back (static_cast<char> ((n >> 16) & 0xff));
  out.push_back (static_cast<char> ((n >> 8) & 0xff));
  out.push_back (static_cast<char> (n & 0xff));
}

// Both lengths come before both strings, and each picks its own form, so a short name may stand
// beside a long value.
std::string
encode_pair (std::string_view name, std::string_view value, bool long_lengths)
{
  std::string out;
  append_length (out, name.size (), long_lengths);
  append_length (out, value.size (), long_lengths);
  out.append (name);
  out.append (value);
  return out;
}

std::string
begin_request_record (std::uint16_t request_id, std::uint16_t role,
                      std::uint8_t flags)
{
  // The role takes two bytes, high byte first, then come the flags and five reserved zero bytes.
  char body[8] = {static_cast<char> (role >> 8), static_cast<char> (role & 0xff),
                  static_cast<char> (flags), 0, 0, 0, 0, 0};
  return encode_record (kBeginRequest, request_id, std::string_view (body, 8));
}

// Ten bytes with a chunk of 4 become records of 4, 4 and 2; a chunk of 0 means the largest
// allowed. Empty data gives no record at all, since an empty record would end the stream. That is
// why the end is sent separately.
static std::string
split_into_records (std::uint8_t type, std::uint16_t request_id,
                    std::string_view data, std::size_t chunk)
{
  if (chunk == 0 || chunk > kMaxRecordContent)
    chunk = kMaxRecordContent;
  std::string out;
  for (std::size_t off = 0; off < data.size (); off += chunk)
    out += encode_record (type, request_id, data.substr (off, chunk));
  return out;
}

// The pairs are joined before they are split, so with a small chunk a name, a value or even a
// length may straddle two records.
std::string
params_records (std::uint16_t request_id, const Params &params,
                bool long_lengths, std::size_t chunk)
{
  std::string stream;
  for (const auto &kv : params)
    stream += encode_pair (kv.first, kv.second, long_lengths);
  return split_into_records (kParams, request_id, stream, chunk);
}

std::string
stdin_records (std::uint16_t request_id, std::string_view body,
               std::size_t chunk)
{
  return split_into_records (kStdin, request_id, body, chunk);
}

/* ---- Response --------------------------------------------------------- */

int
Response::status () const
{
  std::size_t end = out.find ("\r\n\r\n");
  if (end == std::string::npos)
    return 0;
  std::size_t pos = 0;
  // The last header line ends where the blank line begins, so a line end is found each time. For
  // "Status: 404 Not Found", atoi skips the space and stops after 404. The name is matched with
  // exactly this case, and 0 means that there was no such line.
  while (pos < end)
    {
      std::size_t eol = out.find ("\r\n", pos);
      std::string line = out.substr (pos, eol - pos);
      if (line.compare (0, 7, "Status:") == 0)
        return std::atoi (line.c_str () + 7);
      pos = eol + 2;
    }
  return 0;
}

std::string
Response::body () const
{
  std::size_t end = out.find ("\r\n\r\n");
  return end == std::string::npos ? std::string () : out.substr (end + 4);
}

// One received byte is enough to make this false, even if it was only part of a record header.
bool
Response::closed_silently () const
{
  return connect_errno == 0 && bytes_received == 0 && (eof || reset)
         && !timed_out;
}

/* ---- Connection ------------------------------------------------------- */

Connection::Connection (const std::string &socket_path, int timeout_ms)
{
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero as well, so one that exactly fills sun_path is
  // refused here instead of overrunning it in the copy below.
  if (socket_path.size () >= sizeof addr.sun_path)
    {
      connect_errno_ = ENAMETOOLONG;
      return;
    }
  memcpy (addr.sun_path, socket_path.c_str (), socket_path.size () + 1);

  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    {
      connect_errno_ = errno;
      return;
    }
  // 1500 ms becomes 1 s and 500000 us. The limits hold for each blocking call, not for the whole
  // exchange, and a timeout of 0 means no limit. They are set before connect because the send
  // timeout bounds that too.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0)
    {
      connect_errno_ = errno;
      ::close (fd);
      return;
    }
  fd_ = fd;
}

namespace {

/* "IPV4:PORT" or "[IPV6]:PORT" (the port may be left out for a source
 * address) into @out; false when it does not parse. */
bool
parse_inet (const std::string &text, sockaddr_storage *out, socklen_t *length)
{
  // Addresses are numeric only, with no name lookup. "[::1]:9000" gives host "::1" and port
  // "9000". IPv6 needs its brackets, because otherwise the last colon is taken for the port's. A
  // missing port stays "0", which for a source address lets the kernel choose.
  std::string host = text, port = "0";
  std::size_t colon = text.rfind (':');
  if (!text.empty () && text[0] == '[')
    {
      std::size_t close = text.find (']');
      if (close == std::string::npos)
        return false;
      host = text.substr (1, close - 1);
      if (close + 1 < text.size () && text[close + 1] == ':')
        port = text.substr (close + 2);
    }
  else if (colon != std::string::npos)
    {
      host = text.substr (0, colon);
      port = text.substr (colon + 1);
    }
  *out = {};
  auto *in = reinterpret_cast<sockaddr_in *> (out);
  auto *in6 = reinterpret_cast<sockaddr_in6 *> (out);
  if (inet_pton (AF_INET, host.c_str (), &in->sin_addr) == 1)
    {
      in->sin_family = AF_INET;
      in->sin_port = htons (static_cast<std::uint16_t> (std::atoi (port.c_str ())));
      *length = sizeof *in;
      return true;
    }
  if (inet_pton (AF_INET6, host.c_str (), &in6->sin6_addr) == 1)
    {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons (static_cast<std::uint16_t> (std::atoi (port.c_str ())));
      *length = sizeof *in6;
      return true;
    }
  return false;
}

} // namespace

Connection
Connection::tcp (const std::string &address, const std::string &source, int timeout_ms)
{
  Connection c;
  sockaddr_storage to{}, from{};
  socklen_t to_length = 0, from_length = 0;
  // A source is parsed only when one is given. Text that does not parse is reported as EINVAL,
  // with no socket opened.
  if (!parse_inet (address, &to, &to_length)
      || (!source.empty () && !parse_inet (source, &from, &from_length)))
    {
      c.connect_errno_ = EINVAL;
      return c;
    }
  int fd = socket (to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    {
      c.connect_errno_ = errno;
      return c;
    }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The source has to be bound before connect, which would otherwise pick a local address itself.
  // errno is saved before the close, which could change it.
  if ((!source.empty () && bind (fd, reinterpret_cast<sockaddr *> (&from), from_length) != 0)
      || ::connect (fd, reinterpret_cast<sockaddr *> (&to), to_length) != 0)
    {
      c.connect_errno_ = errno;
      ::close (fd);
      return c;
    }
  c.fd_ = fd;
  return c;
}

// The source object gives up the descriptor, so only one destructor closes it.
Connection::Connection (Connection &&other) noexcept
    : fd_ (other.fd_), connect_errno_ (other.connect_errno_)
{
  other.fd_ = -1;
}

Connection &
Connection::operator= (Connection &&other) noexcept
{
  // Assigning to itself must not reach close (), which would end the connection being kept. In the
  // other case the old descriptor is closed first so that it does not leak.
  if (this != &other)
    {
      close ();
      fd_ = other.fd_;
      connect_errno_ = other.connect_errno_;
      other.fd_ = -1;
    }
  return *this;
}

Connection::~Connection ()
{
  close ();
}

void
Connection::close ()
{
  if (fd_ >= 0)
    ::close (fd_);
  // After this a second close does nothing; otherwise it could hit an unrelated file that has been
  // given the same number.
  fd_ = -1;
}

// Closes the sending half only: the peer sees the end of input, while its answer can still be
// read.
void
Connection::shutdown_write ()
{
  if (fd_ >= 0)
    ::shutdown (fd_, SHUT_WR);
}

bool
Connection::send_raw (std::string_view bytes)
{
  if (fd_ < 0)
    return false;
  std::size_t off = 0;
  while (off < bytes.size ())
    {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
      // gone into an error return, where SIGPIPE would kill the test. After a false, some of the
      // bytes may already have been sent.
      ssize_t n = ::send (fd_, bytes.data () + off, bytes.size () - off,
                          MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      off += static_cast<std::size_t> (n);
    }
  return true;
}

bool
Connection::send_begin (std::uint16_t request_id, bool keep_conn,
                        std::uint16_t role)
{
  return send_raw (begin_request_record (request_id, role,
                                         keep_conn ? kFlagKeepConn : 0));
}

bool
Connection::send_params (const Params &params, std::uint16_t request_id,
                         bool long_lengths)
{
  return send_raw (params_records (request_id, params, long_lengths));
}

// The empty record ends the parameter stream. As send_params leaves it out, parameters can be
// spread over several calls first.
bool
Connection::send_params_end (std::uint16_t request_id)
{
  return send_raw (encode_record (kParams, request_id, {}));
}

bool
Connection::send_stdin (std::string_view body, std::uint16_t request_id,
                        std::size_t chunk)
{
  return send_raw (stdin_records (request_id, body, chunk));
}

bool
Connection::send_stdin_end (std::uint16_t request_id)
{
  return send_raw (encode_record (kStdin, request_id, {}));
}

bool
Connection::send_request (const Params &params, std::string_view body,
                          const Options &options)
{
  /* One write for the head, so the server's first read sees a whole
   * request as a web server would send it. */
  std::uint16_t id = options.request_id;
  std::string head = begin_request_record (id, options.role,
                                           options.keep_conn ? kFlagKeepConn : 0);
  head += params_records (id, params, options.long_lengths, options.params_chunk);
  head += encode_record (kParams, id, {});
  if (!send_raw (head))
    return false;
  if (!body.empty () && !send_stdin (body, id, options.stdin_chunk))
    return false;
  // The end record is sent for an empty body too, because it is what tells the server that no body
  // follows.
  return send_stdin_end (id);
}

namespace {

// kTimeout is a receive limit that ran out. Errors other than that and a reset are reported as
// kEof.
enum class ReadResult { kOk, kEof, kReset, kTimeout };

/* Reads exactly @n bytes. */
ReadResult
read_exact (int fd, char *buf, std::size_t n, std::size_t *got_total)
{
  std::size_t off = 0;
  while (off < n)
    {
      ssize_t r = ::recv (fd, buf + off, n - off, 0);
      if (r > 0)
        {
          // Counted as the bytes arrive, so a record that is cut short still shows in
          // bytes_received.
          off += static_cast<std::size_t> (r);
          *got_total += static_cast<std::size_t> (r);
          continue;
        }
      if (r == 0)
        return ReadResult::kEof;
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return ReadResult::kTimeout;
      if (errno == ECONNRESET)
        return ReadResult::kReset;
      return ReadResult::kEof;
    }
  return ReadResult::kOk;
}

} // namespace

// Collects records until the end record for request_id arrives, or until reading stops. Records of
// other requests or types are kept in others and do not end the loop. Without a connection the
// result is just eof with no bytes.
Response
Connection::read_response (std::uint16_t request_id)
{
  Response resp;
  if (fd_ < 0)
    {
      resp.eof = true;
      return resp;
    }
  for (;;)
    {
      unsigned char h[8];
      ReadResult rr = read_exact (fd_, reinterpret_cast<char *> (h), 8,
                                  &resp.bytes_received);
      if (rr == ReadResult::kOk)
        {
          std::size_t len = (static_cast<std::size_t> (h[4]) << 8) | h[5];
          // Content and padding are read in one go and the padding is cut off afterwards: with
          // length 300 and padding 4, 304 bytes are read and 300 kept. Skipping the padding would
          // put the next header out of step.
          std::string content (len + h[6], '\0');
          if (!content.empty ())
            rr = read_exact (fd_, &content[0], content.size (),
                             &resp.bytes_received);
          content.resize (len);
          if (rr == ReadResult::kOk)
            {
              std::uint16_t id = static_cast<std::uint16_t> ((h[2] << 8) | h[3]);
              std::uint8_t type = h[1];
              if (id == request_id && type == kStdout)
                resp.out += content;
              else if (id == request_id && type == kStderr)
                resp.err += content;
              else if (id == request_id && type == kEndRequest && len >= 5)
                {
                  const auto *c = reinterpret_cast<const unsigned char *> (content.data ());
                  // The casts come before the shifts because a byte of 128 or more, promoted to
                  // int, would not fit when shifted by 24.
                  resp.app_status = (std::uint32_t (c[0]) << 24) | (std::uint32_t (c[1]) << 16)
                                    | (std::uint32_t (c[2]) << 8) | c[3];
                  resp.protocol_status = c[4];
                  resp.got_end_request = true;
                  return resp;
                }
              else
                resp.others.push_back (Record{type, id, std::move (content)});
              continue;
            }
        }
      // Reached only when the header or the content could not be read in full; the content of such
      // a record is dropped.
      switch (rr)
        {
        case ReadResult::kEof: resp.eof = true; break;
        case ReadResult::kReset: resp.reset = true; break;
        case ReadResult::kTimeout: resp.timed_out = true; break;
        case ReadResult::kOk: break;
        }
      return resp;
    }
}

// Returns the raw bytes without decoding records. ended is true for a close or a reset by the
// peer, and false for a timeout or when there was no connection.
std::string
Connection::read_until_close (bool *ended)
{
  std::string data;
  bool end = false;
  while (fd_ >= 0)
    {
      char buf[65536];
      ssize_t r = ::recv (fd_, buf, sizeof buf, 0);
      if (r > 0)
        {
          data.append (buf, static_cast<std::size_t> (r));
          continue;
        }
      if (r < 0 && errno == EINTR)
        continue;
      end = r == 0 || errno == ECONNRESET;
      break;
    }
  if (ended)
    *ended = end;
  return data;
}

// One request on a connection of its own. The descriptor is closed on return, even when keep_conn
// is set, so reusing a connection takes a Connection held by the caller.
Response
request (const std::string &socket_path, const Params &params,
         std::string_view body, const Options &options)
{
  Connection c (socket_path, options.timeout_ms);
  if (!c.connected ())
    {
      Response r;
      r.connect_errno = c.connect_errno ();
      return r;
    }
  /* A failed send still leaves whatever the server said before closing. */
  c.send_request (params, body, options);
  return c.read_response (options.request_id);
}

} // namespace fcgitest
