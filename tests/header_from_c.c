/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public header compiles as C, and its records are what C callers
 * see: a service written in C fills nothing in, but reads these fields. */
#include <dovrik.h>

#include <stddef.h>

static gboolean
serve (DovrikRequest *request, gpointer user_data)
{
  (void) user_data;
  return request->method != NULL && request->path != NULL
         && request->content_length <= 10485760;
}

int
main (void)
{
  DovrikPathEntry entry = { serve, NULL };
  DovrikRequestCallback cb = entry.callback;
  DovrikRequest request = { 0 };
  (void) cb;
  (void) request;
  /* The fields keep their order: services built against the header read
   * them directly. */
  G_STATIC_ASSERT (offsetof (DovrikRequest, method) == 0);
  G_STATIC_ASSERT (offsetof (DovrikRequest, path) > offsetof (DovrikRequest, method));
  G_STATIC_ASSERT (offsetof (DovrikRequest, content_type) > offsetof (DovrikRequest, path));
  G_STATIC_ASSERT (offsetof (DovrikRequest, content_length)
                   > offsetof (DovrikRequest, content_type));
  G_STATIC_ASSERT (offsetof (DovrikRequest, ctx) > offsetof (DovrikRequest, content_length));
  return dovrik_error_quark () != 0 ? 0 : 1;
}
