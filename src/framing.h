/* SPDX-License-Identifier: LGPL-2.1-or-later */
// libdovrik's FastCGI framing: the records, the name-value pairs, the
// request-head scan, the parameters built from a checked head, the STDOUT
// and END_REQUEST framing, the GET_VALUES answer and the canned pages.
// Pure functions of bytes (the few that send, send one small record on a
// descriptor they are given), kept apart from the connection records and
// the state machine so that the head fuzzer compiles this alone.  Included
// once, into the implementation unit, and never installed; its functions
// are static inline so that the fuzzer, which calls only some, compiles
// clean.

#ifndef DOVRIK_FRAMING_H
#define DOVRIK_FRAMING_H

#include <fastcgi.h>
#include <glib.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <memory>

#include "ownership.h"

namespace {

// Bytes of one STDOUT record as libfcgi writes them: an 8 KiB buffer whose
// first 8 bytes are the record's header, so at most 8184 bytes of content.
// The buffer has room behind it for the empty STDOUT record and
// END_REQUEST, so that the end of an answer goes out in one send.
constexpr gsize DOVRIK_OUT_RECORD = 8192;
constexpr gsize DOVRIK_OUT_CLOSE = 2 * FCGI_HEADER_LEN + sizeof (FCGI_EndRequestBody);

// The parameter libfcgi puts first in every request's parameters, where it
// shadows one the peer sends.
constexpr char DOVRIK_ROLE_PARAM[] = "FCGI_ROLE=RESPONDER";

constexpr char HTTP_400_PAGE[] =
    "Status: 400 Bad Request\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>400 Bad Request, The request had bad syntax or was "
    "inherently impossible to be satisfied.</TITLE></HEAD>\n"
    "<BODY><H1>400 Bad Request</H1>\n"
    "The request had bad syntax or was inherently impossible to be "
    "satisfied.\n"
    "</BODY></HTML>\n";

constexpr char HTTP_413_PAGE[] =
    "Status: 413 Request Entity Too Large\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>413 Request Entity Too Large.</TITLE></HEAD>\n"
    "<BODY><H1>413 Request Entity Too Large</H1>\n"
    "The server will not accept the request, because the request \n"
    "entity is too large.\n"
    "</BODY></HTML>\n";

// A request for a main-context callback that cannot be handed over (the
// deferred-requests limit is reached, or release has begun): its callback
// must not run on the worker, so the library answers for it.
constexpr char HTTP_503_PAGE[] =
    "Status: 503 Service Unavailable\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD>\n"
    "<BODY><H1>503 Service Unavailable</H1>\n"
    "The server cannot take the request now.\n"
    "</BODY></HTML>\n";

static_assert (sizeof (HTTP_400_PAGE) - 1 == 295, "the 400 page is 295 bytes");
static_assert (sizeof (HTTP_413_PAGE) - 1 == 270, "the 413 page is 270 bytes");

// What the request-head gate found in the bytes a connection has sent.
enum class HeadVerdict { INCOMPLETE, COMPLETE, BAD, UNKNOWN_ROLE };

// Where the parts of a checked head lie, counted from its first byte.
// Why a head was refused, for the log's debug line and the counters.
enum class HeadFault : guint8 {
  NONE,
  OVER_CAP,          // it does not fit in head-bytes
  VERSION,           // a record of another version (value: the version)
  BEFORE_BEGIN,      // a record other than GET_VALUES before BEGIN_REQUEST (value: type)
  BAD_BEGIN,         // BEGIN_REQUEST for id 0, or not 8 bytes unpadded
  IN_PARAMS,         // a record other than the request's PARAMS among them (value: type)
  PAIR_CUT,          // the empty PARAMS record ends a pair half-way
  GET_VALUES_PAIRS,  // a GET_VALUES record whose pairs do not fit in it
};

struct HeadScan {
  gsize begin;       // BEGIN_REQUEST; GET_VALUES records before it are complete
  gsize params_end;  // end of the empty PARAMS record's header: libfcgi reads [begin, params_end)
  gsize head_end;    // ... and its padding: the body starts here
  guint16 request_id;
  gboolean keep_conn;
  HeadFault fault;   // BAD: why
  guint fault_value;
};

}  // namespace

// ---- Records, the head scan and the small answers -----------------------

namespace {

struct RecordHeader {
  guint8 version;
  guint8 type;
  guint16 request_id;
  guint16 content_length;
  guint8 padding_length;
};

// Walks name-value pairs as they come, across record boundaries.
class PairWalker {
public:
  // Feeds content bytes; `at` is where the first of them lies in the head.
  // FALSE when a declared pair cannot fit in `cap` bytes of head.
  gboolean feed (const guint8 *bytes, gsize count, gsize at, gsize cap) noexcept
  {
    gsize i = 0;
    while (i < count) {
      if (data_left_ > 0) {
        gsize skip = MIN (data_left_, (guint64) (count - i));
        data_left_ -= skip;
        i += skip;
        continue;
      }
      guint8 byte = bytes[i++];
      if (len_bytes_ == 0) {
        // First byte of a length: the high bit announces four bytes.
        length_ = byte & 0x7f;
        len_bytes_ = (byte & 0x80) ? 3 : 0;
        if (len_bytes_ == 0 && !length_done (at + i, cap))
          return FALSE;
        continue;
      }
      length_ = (length_ << 8) | byte;
      if (--len_bytes_ == 0 && !length_done (at + i, cap))
        return FALSE;
    }
    return TRUE;
  }

  // At the end of the pairs, nothing may be left half-read.
  gboolean at_boundary () const noexcept
  {
    return !in_pair_ && len_bytes_ == 0 && data_left_ == 0;
  }

private:
  gboolean length_done (gsize at, gsize cap) noexcept
  {
    if (!in_pair_) {
      name_length_ = length_;
      in_pair_ = TRUE;
      return TRUE;
    }
    in_pair_ = FALSE;
    data_left_ = name_length_ + length_;
    // The pair's bytes and at least the empty PARAMS record's header must
    // still fit in the head.
    return at + data_left_ + FCGI_HEADER_LEN <= cap;
  }

  guint64 length_ = 0;
  guint64 name_length_ = 0;
  guint64 data_left_ = 0;
  int len_bytes_ = 0;
  gboolean in_pair_ = FALSE;
};

}  // namespace

static inline RecordHeader
fcgi_record_header (const guint8 *p) noexcept
{
  RecordHeader h;
  h.version = p[0];
  h.type = p[1];
  h.request_id = (guint16) ((p[2] << 8) | p[3]);
  h.content_length = (guint16) ((p[4] << 8) | p[5]);
  h.padding_length = p[6];
  return h;
}

static inline gsize
fcgi_record_size (const RecordHeader &h) noexcept
{
  return FCGI_HEADER_LEN + h.content_length + h.padding_length;
}

// Whether a GET_VALUES record's content is whole pairs, each inside it.
static inline gboolean
fcgi_values_pairs_fit (const guint8 *content, gsize length) noexcept
{
  PairWalker walker;
  return walker.feed (content, length, 0, length + FCGI_HEADER_LEN) && walker.at_boundary ();
}

// Checks the head at the start of data[0, len): GET_VALUES records, then
// BEGIN_REQUEST, then PARAMS records of the same request through the empty
// one, all of version 1, all within `cap` bytes.  A pure function of its
// input; a prefix of a head that can still become whole is INCOMPLETE.
static inline HeadVerdict
fcgi_scan_head (const guint8 *data, gsize len, gsize cap, HeadScan *scan) noexcept
{
  *scan = {};
  gsize pos = 0;
  RecordHeader h;
  auto bad = [scan] (HeadFault fault, guint value = 0) {
    scan->fault = fault;
    scan->fault_value = value;
    return HeadVerdict::BAD;
  };

  for (;;) {
    if (pos + FCGI_HEADER_LEN > cap)
      return bad (HeadFault::OVER_CAP);
    if (pos + FCGI_HEADER_LEN > len)
      return HeadVerdict::INCOMPLETE;
    h = fcgi_record_header (data + pos);
    if (h.version != FCGI_VERSION_1)
      return bad (HeadFault::VERSION, h.version);
    if (pos + fcgi_record_size (h) > cap)
      return bad (HeadFault::OVER_CAP);
    if (h.type != FCGI_GET_VALUES || h.request_id != FCGI_NULL_REQUEST_ID)
      break;
    if (pos + fcgi_record_size (h) > len)
      return HeadVerdict::INCOMPLETE;
    if (!fcgi_values_pairs_fit (data + pos + FCGI_HEADER_LEN, h.content_length))
      return bad (HeadFault::GET_VALUES_PAIRS);
    pos += fcgi_record_size (h);
    scan->begin = pos;
  }

  // libfcgi reads a BEGIN_REQUEST's body but not its padding, and would take
  // the padding for the next record; no web server pads it.
  if (h.type != FCGI_BEGIN_REQUEST)
    return bad (HeadFault::BEFORE_BEGIN, h.type);
  if (h.request_id == FCGI_NULL_REQUEST_ID ||
      h.content_length != sizeof (FCGI_BeginRequestBody) || h.padding_length != 0)
    return bad (HeadFault::BAD_BEGIN);
  if (pos + fcgi_record_size (h) > len)
    return HeadVerdict::INCOMPLETE;
  const guint8 *body = data + pos + FCGI_HEADER_LEN;
  scan->request_id = h.request_id;
  scan->keep_conn = (body[2] & FCGI_KEEP_CONN) != 0;
  if (((body[0] << 8) | body[1]) != FCGI_RESPONDER)
    return HeadVerdict::UNKNOWN_ROLE;
  pos += fcgi_record_size (h);

  PairWalker pairs;
  for (;;) {
    if (pos + FCGI_HEADER_LEN > cap)
      return bad (HeadFault::OVER_CAP);
    if (pos + FCGI_HEADER_LEN > len)
      return HeadVerdict::INCOMPLETE;
    h = fcgi_record_header (data + pos);
    if (h.version != FCGI_VERSION_1)
      return bad (HeadFault::VERSION, h.version);
    if (h.type != FCGI_PARAMS || h.request_id != scan->request_id)
      return bad (HeadFault::IN_PARAMS, h.type);
    if (pos + fcgi_record_size (h) > cap)
      return bad (HeadFault::OVER_CAP);
    gsize content = pos + FCGI_HEADER_LEN;
    if (h.content_length == 0) {
      if (!pairs.at_boundary ())
        return bad (HeadFault::PAIR_CUT);
      if (pos + fcgi_record_size (h) > len)
        return HeadVerdict::INCOMPLETE;
      scan->params_end = content;
      scan->head_end = pos + fcgi_record_size (h);
      return HeadVerdict::COMPLETE;
    }
    gsize here = MIN ((gsize) h.content_length, len - content);
    if (!pairs.feed (data + content, here, content, cap))
      return bad (HeadFault::OVER_CAP);
    if (pos + fcgi_record_size (h) > len)
      return HeadVerdict::INCOMPLETE;
    pos += fcgi_record_size (h);
  }
}

// Writes a whole small record, never waiting: a peer that does not read
// what little the gate answers has no claim on the main loop.
static inline gboolean
fcgi_send_small (int fd, const guint8 *bytes, gsize length) noexcept
{
  ssize_t n;
  do
    n = send (fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == (ssize_t) length;
}

static inline void
fcgi_put_header (guint8 *p, guint8 type, guint16 request_id, guint16 length,
                 guint8 padding) noexcept
{
  p[0] = FCGI_VERSION_1;
  p[1] = type;
  p[2] = (guint8) (request_id >> 8);
  p[3] = (guint8) request_id;
  p[4] = (guint8) (length >> 8);
  p[5] = (guint8) length;
  p[6] = padding;
  p[7] = 0;
}

// Writes the end of an answer at `p`, DOVRIK_OUT_CLOSE bytes: the empty
// STDOUT record and END_REQUEST (application status 0, request complete).
// Returns where it ends.
static inline guint8 *
fcgi_put_close (guint8 *p, guint16 request_id) noexcept
{
  fcgi_put_header (p, FCGI_STDOUT, request_id, 0, 0);
  p += FCGI_HEADER_LEN;
  fcgi_put_header (p, FCGI_END_REQUEST, request_id, sizeof (FCGI_EndRequestBody), 0);
  memset (p + FCGI_HEADER_LEN, 0, sizeof (FCGI_EndRequestBody));
  return p + FCGI_HEADER_LEN + sizeof (FCGI_EndRequestBody);
}

// Reads one length of a name-value pair: one byte below 128, else four
// with the high bit cleared.  The gate made sure every length lies inside
// the head.
static inline guint32
fcgi_pair_length (const guint8 **p) noexcept
{
  const guint8 *at = *p;
  if (!(at[0] & 0x80)) {
    *p = at + 1;
    return at[0];
  }
  *p = at + 4;
  return ((guint32) (at[0] & 0x7f) << 24) | ((guint32) at[1] << 16) | ((guint32) at[2] << 8) | at[3];
}

// Answers one checked GET_VALUES record: each variable the library knows,
// once, in the order first asked; others are left out, as the protocol
// says.  libfcgi would answer the same values.
static inline gboolean
fcgi_answer_get_values (int fd, const guint8 *record) noexcept
{
  static const struct {
    const char *name;
    char value;
  } known[] = {{FCGI_MAX_CONNS, '1'}, {FCGI_MAX_REQS, '1'}, {FCGI_MPXS_CONNS, '0'}};
  gboolean answered[G_N_ELEMENTS (known)] = {};

  guint8 answer[FCGI_HEADER_LEN + 64] = {};
  gsize length = 0;
  RecordHeader h = fcgi_record_header (record);
  const guint8 *p = record + FCGI_HEADER_LEN;
  const guint8 *stop = p + h.content_length;
  while (p < stop) {
    // The scan made sure every length and pair lies inside the record.
    guint32 lengths[2];
    lengths[0] = fcgi_pair_length (&p);
    lengths[1] = fcgi_pair_length (&p);
    for (gsize k = 0; k < G_N_ELEMENTS (known); k++) {
      gsize name_length = strlen (known[k].name);
      if (answered[k] || lengths[0] != name_length || memcmp (p, known[k].name, name_length) != 0)
        continue;
      answered[k] = TRUE;
      guint8 *out = answer + FCGI_HEADER_LEN + length;
      out[0] = (guint8) name_length;
      out[1] = 1;
      memcpy (out + 2, known[k].name, name_length);
      out[2 + name_length] = (guint8) known[k].value;
      length += name_length + 3;
    }
    p += lengths[0] + lengths[1];
  }
  gsize padding = (8 - length % 8) % 8;
  fcgi_put_header (answer, FCGI_GET_VALUES_RESULT, FCGI_NULL_REQUEST_ID, (guint16) length,
                   (guint8) padding);
  return fcgi_send_small (fd, answer, FCGI_HEADER_LEN + length + padding);
}

static inline void
fcgi_answer_unknown_role (int fd, guint16 request_id) noexcept
{
  guint8 record[FCGI_HEADER_LEN + sizeof (FCGI_EndRequestBody)] = {};
  fcgi_put_header (record, FCGI_END_REQUEST, request_id, sizeof (FCGI_EndRequestBody), 0);
  record[FCGI_HEADER_LEN + 4] = FCGI_UNKNOWN_ROLE;
  fcgi_send_small (fd, record, sizeof record);
}

// Whether the STDIN records of a request at the start of data[0, len) reach
// their end there: the empty one, or something other than a STDIN record of
// the request (which the body stream reports as a cut body).
static inline gboolean
fcgi_stdin_ends (const guint8 *data, gsize len, guint16 request_id) noexcept
{
  gsize pos = 0;
  while (pos + FCGI_HEADER_LEN <= len) {
    RecordHeader h = fcgi_record_header (data + pos);
    if (h.version != FCGI_VERSION_1 || h.type != FCGI_STDIN || h.request_id != request_id ||
        h.content_length == 0)
      return TRUE;
    pos += fcgi_record_size (h);
  }
  return FALSE;
}

// Whether the body behind a whole head is ready for a worker: its empty
// STDIN record has come, or `limit` bytes of it have, or something other
// than a STDIN record of the request stands there (which the body stream
// reports as a cut body).  A limit of 0 waits for nothing.
static inline gboolean
fcgi_body_ready (const guint8 *data, gsize len, guint16 request_id, gsize limit) noexcept
{
  return len >= limit || fcgi_stdin_ends (data, len, request_id);
}

// The role a BEGIN_REQUEST at the start of `head` asks for.
static inline guint
fcgi_head_role (const guint8 *head) noexcept
{
  return ((guint) head[FCGI_HEADER_LEN] << 8) | head[FCGI_HEADER_LEN + 1];
}

// Whether a checked head declares a body over `limit` (max-body), read
// exactly as the worker's checks will read it, so that the two never
// disagree: FCGX_GetParam takes the first "NAME=value" string that begins
// "CONTENT_LENGTH=" and its value up to the first NUL, which must be
// digits.  Such a request is refused with the 413 page whatever its body
// holds, so it is ready for a worker at once rather than after its body
// or its deadline.
static inline gboolean
fcgi_head_over_max_body (const guint8 *head, const HeadScan &scan, guint64 limit) noexcept
{
  static const char prefix[] = "CONTENT_LENGTH=";
  constexpr gsize prefix_length = sizeof prefix - 1;
  // The pairs may span PARAMS records: their contents are joined first, as
  // fcgi_build_params joins them.
  const gsize first = scan.begin + FCGI_HEADER_LEN + sizeof (FCGI_BeginRequestBody);
  const gsize last = scan.params_end - FCGI_HEADER_LEN;
  gsize content = 0;
  for (gsize pos = first; pos < last; pos += fcgi_record_size (fcgi_record_header (head + pos)))
    content += fcgi_record_header (head + pos).content_length;
  std::unique_ptr<guint8, GFreeDeleter> joined (static_cast<guint8 *> (g_malloc (content)));
  gsize at = 0;
  for (gsize pos = first; pos < last;) {
    RecordHeader h = fcgi_record_header (head + pos);
    memcpy (joined.get () + at, head + pos + FCGI_HEADER_LEN, h.content_length);
    at += h.content_length;
    pos += fcgi_record_size (h);
  }

  const guint8 *p = joined.get ();
  const guint8 *stop = p + content;
  while (p < stop) {
    const guint32 name_length = fcgi_pair_length (&p);
    const guint32 value_length = fcgi_pair_length (&p);
    const guint8 *name = p;
    p += (gsize) name_length + value_length;
    // Byte i of the pair's "NAME=value" string.
    const gsize length = (gsize) name_length + 1 + value_length;
    auto byte = [name, name_length] (gsize i) -> guint8 {
        return i < name_length ? name[i] : i == name_length ? '=' : name[i - 1];
      };
    gsize i = 0;
    while (i < prefix_length && i < length && byte (i) == (guint8) prefix[i])
      i++;
    if (i < prefix_length)
      continue;
    // The first one decides, as it does for the worker.
    guint64 declared = 0;
    gboolean digits = FALSE;
    for (; i < length && byte (i) != '\0'; i++) {
      if (!g_ascii_isdigit (byte (i)))
        return FALSE;
      guint digit = byte (i) - '0';
      declared = declared > (G_MAXUINT64 - digit) / 10 ? G_MAXUINT64 : declared * 10 + digit;
      digits = TRUE;
    }
    return digits && declared > limit;
  }
  return FALSE;
}

// ---- Parameters and the answer -------------------------------------------

// Builds the parameters of a checked head as libfcgi's envp holds them:
// "FCGI_ROLE=RESPONDER", then "NAME=value" strings in the order sent, all
// behind a NULL-ended array of
// pointers, all in one block (`*params`, of `*params_size` bytes) the
// connection keeps for its next request.
// The pairs may span PARAMS records; their contents are joined first, at
// the end of the same block.
static inline gchar **
fcgi_build_params (gchar **params, gsize *params_size, const guint8 *head,
                   const HeadScan &scan) noexcept
{
  // The records between BEGIN_REQUEST and the empty PARAMS record's header.
  const gsize first = scan.begin + FCGI_HEADER_LEN + sizeof (FCGI_BeginRequestBody);
  const gsize last = scan.params_end - FCGI_HEADER_LEN;
  gsize content = 0;
  for (gsize pos = first; pos < last; pos += fcgi_record_size (fcgi_record_header (head + pos)))
    content += fcgi_record_header (head + pos).content_length;

  // Each pair takes at least two bytes of lengths, which become "=" and the
  // NUL: its string is never longer than its encoding.  A pair is at least
  // two bytes, so there are at most content / 2 of them.
  const gsize slots = content / 2 + 2;
  const gsize needed = slots * sizeof (gchar *) + sizeof DOVRIK_ROLE_PARAM + 2 * content;
  if (*params_size < needed) {
    g_free (*params);
    *params_size = MAX (needed, (gsize) 1024);
    *params = static_cast<gchar *> (g_malloc (*params_size));
  }
  auto **vector = reinterpret_cast<gchar **> (*params);
  gchar *strings = *params + slots * sizeof (gchar *);
  guint8 *joined = reinterpret_cast<guint8 *> (strings + sizeof DOVRIK_ROLE_PARAM + content);
  gsize at = 0;
  for (gsize pos = first; pos < last;) {
    RecordHeader h = fcgi_record_header (head + pos);
    memcpy (joined + at, head + pos + FCGI_HEADER_LEN, h.content_length);
    at += h.content_length;
    pos += fcgi_record_size (h);
  }

  memcpy (strings, DOVRIK_ROLE_PARAM, sizeof DOVRIK_ROLE_PARAM);
  vector[0] = strings;
  strings += sizeof DOVRIK_ROLE_PARAM;
  gsize count = 1;
  const guint8 *p = joined;
  const guint8 *stop = joined + content;
  while (p < stop) {
    guint32 name_length = fcgi_pair_length (&p);
    guint32 value_length = fcgi_pair_length (&p);
    vector[count++] = strings;
    memcpy (strings, p, name_length);
    strings[name_length] = '=';
    memcpy (strings + name_length + 1, p + name_length, value_length);
    strings[name_length + 1 + value_length] = '\0';
    strings += name_length + value_length + 2;
    p += name_length + value_length;
  }
  vector[count] = nullptr;
  return vector;
}

// The status an answer gives, from the header lines its first record
// begins with (up to the empty line, or as far as the record goes): the
// three digits of a "Status:" line, 200 when there is none (as for a web
// server), 0 when they are not three digits.  Header names are read
// without regard to case, as the web servers read them.
static inline guint
fcgi_answer_status (const guint8 *bytes, gsize length) noexcept
{
  const char *at = reinterpret_cast<const char *> (bytes);
  const char *end = at + length;
  while (at < end && *at != '\r' && *at != '\n') {
    const char *eol = static_cast<const char *> (memchr (at, '\n', (gsize) (end - at)));
    const char *line_end = eol ? eol : end;
    constexpr gsize kName = sizeof "Status:" - 1;
    if ((gsize) (line_end - at) > kName && g_ascii_strncasecmp (at, "Status:", kName) == 0) {
      const char *p = at + kName;
      while (p < line_end && (*p == ' ' || *p == '\t'))
        p++;
      if (line_end - p >= 3 && g_ascii_isdigit (p[0]) && g_ascii_isdigit (p[1]) &&
          g_ascii_isdigit (p[2]) && (line_end - p == 3 || !g_ascii_isdigit (p[3])))
        return (guint) ((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
      return 0;
    }
    if (eol == nullptr)
      break;
    at = eol + 1;
  }
  return 200;
}

#endif /* DOVRIK_FRAMING_H */
