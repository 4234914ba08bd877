/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Fuzzes the request-head gate's parser with arbitrary bytes as the start
 * of a connection.
 *
 * The parser is a static pure function of the framing, so this target
 * compiles the framing header itself (and does not link the library) and
 * calls it in-process.  For every input it checks:
 *  - what each verdict promises about the offsets, read back from the bytes
 *    themselves (a COMPLETE head ends in an empty PARAMS record of its
 *    request, with exactly its padding after it; [0, begin) is whole
 *    GET_VALUES records, each answered correctly);
 *  - that the verdict only moves forward as bytes arrive: a prefix of a
 *    COMPLETE head is INCOMPLETE, never BAD; a prefix that is BAD, COMPLETE
 *    or of an unknown role stays so, with the same offsets;
 *  - that a smaller cap gives the same verdict or BAD, and BAD exactly
 *    when the head does not fit;
 *  - and, for a COMPLETE head, that libfcgi itself reads [begin,
 *    params_end) as one whole request with the same id, role and keep flag,
 *    the same number of parameters, and stops exactly at params_end; and
 *    that the parameters the library builds from the head without libfcgi
 *    are, string for string, the ones libfcgi built.
 * Each scan runs on a copy of exactly the bytes it is given, so a read past
 * them is an AddressSanitizer report.
 */
#include "../src/framing.h"

#include <fcgiapp.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/* The protocol's numbers, written out here rather than taken from the unit
 * under test. */
constexpr gsize kHeader = 8;
constexpr guint8 kVersion = 1;
constexpr guint8 kTypeBegin = 1;
constexpr guint8 kTypeParams = 4;
constexpr guint8 kTypeStdin = 5;
constexpr guint8 kTypeGetValues = 9;
constexpr guint8 kTypeGetValuesResult = 10;

// head-bytes' default, as the header documents it.
constexpr gsize kCap = 73728;

const guint8 *g_input;
gsize g_input_size;
int g_answer_fds[2] = {-1, -1};

[[noreturn]] void
fail (const char *format, ...) G_GNUC_PRINTF (1, 2);

void
fail (const char *format, ...)
{
  std::fprintf (stderr, "fuzz_head: ");
  va_list args;
  va_start (args, format);
  std::vfprintf (stderr, format, args);
  va_end (args);
  std::fprintf (stderr, "\n  input (%zu bytes):", g_input_size);
  for (gsize i = 0; i < g_input_size && i < 256; i++)
    std::fprintf (stderr, "%s%02x", i % 16 == 0 ? "\n   " : " ", g_input[i]);
  std::fprintf (stderr, "\n");
  std::abort ();
}

const char *
verdict_name (HeadVerdict v)
{
  switch (v)
    {
    case HeadVerdict::INCOMPLETE:
      return "INCOMPLETE";
    case HeadVerdict::COMPLETE:
      return "COMPLETE";
    case HeadVerdict::BAD:
      return "BAD";
    case HeadVerdict::UNKNOWN_ROLE:
      return "UNKNOWN_ROLE";
    }
  return "(not a verdict)";
}

struct Result {
  HeadVerdict verdict;
  HeadScan scan;
};

/* Scans a copy of exactly data[0, len), with the scan record filled with
 * garbage first: the parser must set every field it promises. */
Result
scan (const guint8 *data, gsize len, gsize cap)
{
  std::unique_ptr<guint8[]> copy (new guint8[len]);
  if (len > 0)
    std::memcpy (copy.get (), data, len);
  Result r;
  std::memset (&r.scan, 0xa5, sizeof r.scan);
  r.verdict = fcgi_scan_head (copy.get (), len, cap, &r.scan);
  return r;
}

bool
same (const Result &a, const Result &b)
{
  if (a.verdict != b.verdict || a.scan.begin != b.scan.begin)
    return false;
  if (a.verdict == HeadVerdict::UNKNOWN_ROLE)
    return a.scan.request_id == b.scan.request_id
           && !a.scan.keep_conn == !b.scan.keep_conn;
  if (a.verdict == HeadVerdict::COMPLETE)
    return a.scan.params_end == b.scan.params_end && a.scan.head_end == b.scan.head_end
           && a.scan.request_id == b.scan.request_id
           && !a.scan.keep_conn == !b.scan.keep_conn;
  return true;
}

std::string
describe (const Result &r)
{
  gchar *s = g_strdup_printf ("%s begin %zu params_end %zu head_end %zu id %u keep %d",
                              verdict_name (r.verdict), r.scan.begin, r.scan.params_end,
                              r.scan.head_end, r.scan.request_id, r.scan.keep_conn);
  std::string out (s);
  g_free (s);
  return out;
}

struct Header {
  guint8 version, type;
  guint16 id, length;
  guint8 padding;
  gsize size () const { return kHeader + length + padding; }
};

Header
header_at (const guint8 *p)
{
  return {p[0], p[1], static_cast<guint16> ((p[2] << 8) | p[3]),
          static_cast<guint16> ((p[4] << 8) | p[5]), p[6]};
}

/* Splits name-value pairs (into @pairs unless NULL); false when a length or
 * a pair runs past the end. */
bool
split_pairs (const std::string &s, std::vector<std::pair<std::string, std::string>> *pairs)
{
  gsize i = 0;
  while (i < s.size ())
    {
      guint64 len[2];
      for (guint64 &l : len)
        {
          if (i >= s.size ())
            return false;
          auto b = static_cast<guint8> (s[i]);
          if ((b & 0x80) == 0)
            {
              l = b;
              i += 1;
              continue;
            }
          if (i + 4 > s.size ())
            return false;
          l = (guint64 (b & 0x7f) << 24) | (guint64 (static_cast<guint8> (s[i + 1])) << 16)
              | (guint64 (static_cast<guint8> (s[i + 2])) << 8) | guint64 (static_cast<guint8> (s[i + 3]));
          i += 4;
        }
      if (len[0] + len[1] > s.size () - i)
        return false;
      if (pairs != nullptr)
        pairs->emplace_back (s.substr (i, len[0]), s.substr (i + len[0], len[1]));
      i += len[0] + len[1];
    }
  return true;
}

/* What the gate must send for one GET_VALUES record: the variables it
 * knows, each once, in the order first asked, padded to 8 bytes. */
std::string
expected_values_answer (const std::string &content)
{
  std::vector<std::pair<std::string, std::string>> asked;
  if (!split_pairs (content, &asked))
    fail ("the gate passed a GET_VALUES record whose pairs do not fit in it");
  static const char *const names[] = {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"};
  static const char values[] = {'1', '1', '0'};
  bool given[3] = {};
  std::string body;
  for (const auto &pair : asked)
    for (int k = 0; k < 3; k++)
      if (!given[k] && pair.first == names[k])
        {
          given[k] = true;
          body += static_cast<char> (pair.first.size ());
          body += '\1';
          body += pair.first;
          body += values[k];
        }
  gsize padding = (8 - body.size () % 8) % 8;
  std::string record = {static_cast<char> (kVersion), static_cast<char> (kTypeGetValuesResult),
                        0, 0, static_cast<char> (body.size () >> 8),
                        static_cast<char> (body.size () & 0xff),
                        static_cast<char> (padding), 0};
  return record + body + std::string (padding, '\0');
}

/* Answers one GET_VALUES record the way the gate does, from a copy of
 * exactly that record, and compares what went out. */
void
check_values_answer (const guint8 *record, gsize size)
{
  std::unique_ptr<guint8[]> copy (new guint8[size]);
  std::memcpy (copy.get (), record, size);
  if (!fcgi_answer_get_values (g_answer_fds[0], copy.get ()))
    fail ("the GET_VALUES answer could not be sent");
  char got[512];
  ssize_t n = recv (g_answer_fds[1], got, sizeof got, MSG_DONTWAIT);
  std::string want = expected_values_answer (
      std::string (reinterpret_cast<const char *> (record) + kHeader, header_at (record).length));
  if (n < 0 || std::string (got, static_cast<gsize> (n)) != want)
    fail ("the GET_VALUES answer differs (%zd bytes, %zu expected)", n, want.size ());
}

/* What a verdict promises, read back from the bytes. */
void
check_shape (const guint8 *data, gsize len, gsize cap, const Result &r, bool answer_values)
{
  const HeadScan &s = r.scan;
  if (r.verdict != HeadVerdict::INCOMPLETE && r.verdict != HeadVerdict::COMPLETE
      && r.verdict != HeadVerdict::BAD && r.verdict != HeadVerdict::UNKNOWN_ROLE)
    fail ("no verdict at all (%d)", static_cast<int> (r.verdict));

  // [0, begin): whole GET_VALUES records, within what was given.
  if (s.begin > len || s.begin > cap)
    fail ("begin %zu beyond len %zu or cap %zu", s.begin, len, cap);
  for (gsize p = 0; p < s.begin;)
    {
      if (s.begin - p < kHeader)
        fail ("begin %zu cuts a GET_VALUES header at %zu", s.begin, p);
      Header h = header_at (data + p);
      if (h.version != kVersion || h.type != kTypeGetValues || h.id != 0)
        fail ("the record at %zu, before begin %zu, is not a GET_VALUES record", p, s.begin);
      if (h.size () > s.begin - p)
        fail ("begin %zu cuts the GET_VALUES record at %zu", s.begin, p);
      if (answer_values)
        check_values_answer (data + p, h.size ());
      p += h.size ();
    }

  if (r.verdict == HeadVerdict::INCOMPLETE && len >= cap)
    fail ("INCOMPLETE with %zu bytes against a cap of %zu: it can never fit", len, cap);

  if (r.verdict == HeadVerdict::UNKNOWN_ROLE || r.verdict == HeadVerdict::COMPLETE)
    {
      if (s.request_id == 0)
        fail ("%s with request id 0", verdict_name (r.verdict));
      if (s.begin + kHeader + 8 > len)
        fail ("%s without a whole BEGIN_REQUEST at %zu", verdict_name (r.verdict), s.begin);
      Header h = header_at (data + s.begin);
      const guint8 *body = data + s.begin + kHeader;
      unsigned role = (body[0] << 8) | body[1];
      if (h.version != kVersion || h.type != kTypeBegin || h.id != s.request_id || h.length != 8)
        fail ("%s: the record at begin %zu is not BEGIN_REQUEST for id %u",
              verdict_name (r.verdict), s.begin, s.request_id);
      if (!(body[2] & 1) != !s.keep_conn)
        fail ("keep_conn %d, but the flags byte is %02x", s.keep_conn, body[2]);
      if ((role == 1) != (r.verdict == HeadVerdict::COMPLETE))
        fail ("%s with role %u", verdict_name (r.verdict), role);
    }

  if (r.verdict != HeadVerdict::COMPLETE)
    return;
  if (!(s.begin <= s.params_end && s.params_end <= s.head_end && s.head_end <= MIN (len, cap)))
    fail ("COMPLETE offsets out of order: begin %zu params_end %zu head_end %zu, len %zu cap %zu",
          s.begin, s.params_end, s.head_end, len, cap);
  if (s.params_end < s.begin + kHeader + 8 + kHeader)
    fail ("COMPLETE head of %zu bytes from begin: too short for BEGIN_REQUEST and PARAMS",
          s.params_end - s.begin);
  Header end = header_at (data + s.params_end - kHeader);
  if (end.version != kVersion || end.type != kTypeParams || end.id != s.request_id
      || end.length != 0)
    fail ("COMPLETE, but params_end %zu does not follow an empty PARAMS record", s.params_end);
  if (s.head_end - s.params_end != end.padding)
    fail ("head_end %zu is not params_end %zu plus the padding %u", s.head_end,
          s.params_end, end.padding);
}

/* How a scan of a prefix must relate to the scan of the whole input. */
void
check_prefix (const guint8 *data, gsize p, const Result &whole)
{
  Result r = scan (data, p, kCap);
  check_shape (data, p, kCap, r, false);
  bool ok = true;
  switch (r.verdict)
    {
    case HeadVerdict::BAD:
    case HeadVerdict::COMPLETE:
    case HeadVerdict::UNKNOWN_ROLE:
      ok = same (r, whole);
      break;
    case HeadVerdict::INCOMPLETE:
      ok = r.scan.begin <= whole.scan.begin
           && !(whole.verdict == HeadVerdict::COMPLETE && p >= whole.scan.head_end);
      break;
    }
  if (whole.verdict == HeadVerdict::COMPLETE && p < whole.scan.head_end
      && r.verdict != HeadVerdict::INCOMPLETE)
    ok = false;
  if (!ok)
    fail ("the first %zu bytes give %s, the whole input %s", p, describe (r).c_str (),
          describe (whole).c_str ());
}

/* A cap no larger than the library's: the same verdict, or BAD. */
void
check_cap (const guint8 *data, gsize len, gsize cap, const Result &whole)
{
  Result r = scan (data, len, cap);
  check_shape (data, len, cap, r, false);
  bool ok = r.verdict == HeadVerdict::BAD || same (r, whole);
  if (whole.verdict == HeadVerdict::COMPLETE)
    ok = whole.scan.head_end <= cap ? same (r, whole) : r.verdict == HeadVerdict::BAD;
  if (whole.verdict == HeadVerdict::BAD && r.verdict != HeadVerdict::BAD)
    ok = false;
  if (!ok)
    fail ("a cap of %zu gives %s, the library's %s", cap, describe (r).c_str (),
          describe (whole).c_str ());
}

/* How many name-value pairs the PARAMS records of a COMPLETE head hold. */
gsize
count_params (const guint8 *data, const HeadScan &s)
{
  gsize p = s.begin + header_at (data + s.begin).size ();
  std::string stream;
  while (p < s.params_end - kHeader)
    {
      Header h = header_at (data + p);
      stream.append (reinterpret_cast<const char *> (data + p + kHeader), h.length);
      p += h.size ();
    }
  if (p != s.params_end - kHeader)
    fail ("the PARAMS records do not end at the empty one");
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!split_pairs (stream, &pairs))
    fail ("COMPLETE, but the parameter pairs do not add up");
  return pairs.size ();
}

void
write_all (int fd, const guint8 *bytes, gsize count)
{
  while (count > 0)
    {
      ssize_t n = write (fd, bytes, count);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        fail ("the pipe did not take the head: %s", g_strerror (errno));
      bytes += n;
      count -= static_cast<gsize> (n);
    }
}

/* libfcgi reads what the gate passes, from a pipe, and must find one whole
 * request, without an error, ending exactly where the gate says; the
 * parameters the library builds from the same bytes must be libfcgi's. */
void
check_with_libfcgi (const guint8 *data, const HeadScan &s)
{
  const gsize count = s.params_end - s.begin;
  // Both ends non-blocking: a libfcgi that wanted more than it was given
  // fails at once instead of waiting for bytes that never come.
  int fds[2];
  if (pipe2 (fds, O_NONBLOCK | O_CLOEXEC) != 0)
    fail ("pipe2: %s", g_strerror (errno));
  const gsize room = count + kHeader;
  if (room > 65536 && fcntl (fds[1], F_SETPIPE_SZ, static_cast<int> (room)) < static_cast<int> (room))
    fail ("a pipe of %zu bytes: %s", room, g_strerror (errno));
  write_all (fds[1], data + s.begin, count);

  FCGX_Request r;
  FCGX_InitRequest (&r, -1, 0);
  r.ipcFd = fds[0];
  r.keepConnection = 1;
  r.detached = 1;
  int rc = FCGX_Accept_r (&r);
  if (rc != 0)
    fail ("libfcgi refused the head the gate passed: FCGX_Accept_r gave %d", rc);
  if (FCGX_GetError (r.in) != 0)
    fail ("libfcgi read the head the gate passed with error %d", FCGX_GetError (r.in));
  if (r.requestId != s.request_id || r.role != 1 || !r.keepConnection != !s.keep_conn)
    fail ("libfcgi read id %d role %d keep %d, the gate id %u keep %d", r.requestId,
          r.role, r.keepConnection, s.request_id, s.keep_conn);
  gsize envc = 0;
  while (r.envp[envc] != nullptr)
    envc++;
  const gsize pairs = count_params (data, s);
  if (envc != pairs + 1)
    fail ("libfcgi read %zu parameters (FCGI_ROLE included), the head holds %zu pairs",
          envc, pairs);
  int left = -1;
  if (ioctl (fds[0], FIONREAD, &left) != 0 || left != 0)
    fail ("libfcgi left %d bytes of the head unread", left);

  // The library builds the parameters itself from the checked head: the
  // same strings, in the same order, as libfcgi reads from the same bytes.
  // Built from a copy of exactly the head, so a read past it is a report.
  std::unique_ptr<guint8[]> head (new guint8[s.head_end]);
  std::memcpy (head.get (), data, s.head_end);
  gchar *params = nullptr;
  gsize params_size = 0;
  gchar **envp = fcgi_build_params (&params, &params_size, head.get (), s);
  gsize ours = 0;
  for (; envp[ours] != nullptr; ours++)
    {
      if (ours >= envc)
        fail ("the library built more parameters than libfcgi's %zu", envc);
      // Names and values may hold NUL bytes: compare as libfcgi built
      // them, up to the NUL that ends each string in both.
      if (std::strcmp (envp[ours], r.envp[ours]) != 0)
        fail ("parameter %zu: the library built \"%s\", libfcgi \"%s\"", ours, envp[ours],
              r.envp[ours]);
    }
  if (ours != envc)
    fail ("the library built %zu parameters, libfcgi %zu", ours, envc);
  g_free (params);

  // The body follows straight after params_end (the library skips the
  // padding itself): an empty STDIN record must read as the end of the
  // body, which it does only if libfcgi holds nothing of the head back.
  const guint8 stdin_end[kHeader] = {kVersion, kTypeStdin, static_cast<guint8> (s.request_id >> 8),
                                     static_cast<guint8> (s.request_id), 0, 0, 0, 0};
  write_all (fds[1], stdin_end, sizeof stdin_end);
  int c = FCGX_GetChar (r.in);
  if (c != EOF || FCGX_GetError (r.in) != 0 || !FCGX_HasSeenEOF (r.in))
    fail ("after the head, libfcgi did not read an empty body (got %d, error %d)", c,
          FCGX_GetError (r.in));

  FCGX_Free (&r, 1);  // closes the read end
  close (fds[1]);
}

guint64
hash (const guint8 *data, gsize size)
{
  guint64 h = 1469598103934665603ull;
  for (gsize i = 0; i < size; i++)
    h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  if (FCGX_Init () != 0)
    {
      std::fprintf (stderr, "fuzz_head: FCGX_Init failed\n");
      std::abort ();
    }
  if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_answer_fds) != 0)
    {
      std::fprintf (stderr, "fuzz_head: socketpair: %s\n", g_strerror (errno));
      std::abort ();
    }
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size)
{
  g_input = data;
  g_input_size = size;

  Result whole = scan (data, size, kCap);
  check_shape (data, size, kCap, whole, true);
  const HeadScan &s = whole.scan;

  // Prefixes: one picked by the input's hash, the last byte short, and for
  // a whole head the points where its parts meet.
  const guint64 h = hash (data, size);
  std::vector<gsize> prefixes;
  if (size > 0)
    prefixes = {size - 1, static_cast<gsize> (h % size)};
  if (whole.verdict == HeadVerdict::COMPLETE)
    {
      prefixes.push_back (s.head_end - 1);
      prefixes.push_back (s.head_end);
      prefixes.push_back (s.params_end - 1);
      prefixes.push_back (s.begin);
      prefixes.push_back (s.begin + kHeader);
    }
  for (gsize p : prefixes)
    check_prefix (data, p, whole);

  // Smaller caps: one picked by the hash, and around a whole head's end.
  std::vector<gsize> caps = {static_cast<gsize> ((h >> 32) % (size + kHeader + 1))};
  if (whole.verdict == HeadVerdict::COMPLETE)
    {
      caps.push_back (s.head_end);
      caps.push_back (s.head_end - 1);
    }
  for (gsize cap : caps)
    check_cap (data, size, MIN (cap, kCap), whole);

  if (whole.verdict == HeadVerdict::COMPLETE)
    check_with_libfcgi (data, s);
  return 0;
}
