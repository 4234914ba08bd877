/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The guide's C examples, compiled as the guide prints them (the build
 * copies them out of docs/guide.md), and the callbacks test_guide serves
 * them with. */
#include "guide_blocks.h"

DovrikRequestCallback guide_reading_a_request (void);

DovrikRequestCallback
guide_reading_a_request (void)
{
  return greet_and_count;
}
