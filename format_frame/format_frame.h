/*
 * format_frame.h - what the format plug-ins (qdr, matfile) share at their
 * edges: the error text handed back in the host's buffer, the release of a
 * record's buffers when a load fails half-way, the last step of every load
 * (band 0 made current) and the guard that keeps any C++ exception from
 * crossing an export.
 */
#ifndef QUINDOR_FORMAT_FRAME_H
#define QUINDOR_FORMAT_FRAME_H

#include "cubedata.h"

namespace quindor::format {

// Copies `text` (at most CUBEDATA_ERROR_SIZE bytes with its NUL) into the
// host's error buffer, when there is one.
void set_error(gchar *error, const char *text);

// Frees the sample, band-table and current-band buffers of a record whose
// load failed, leaving its name, path and sizes.
void release_record(image_struct *image);

// The end of a successful load: band 0's display copy made and current.
// 0 on success; otherwise 1 with the message in `error` and the record's
// buffers released.
guint8 make_band_zero_current(image_struct *image, gchar *error);

// Runs `body` (which returns the export's status) and turns any exception
// into status 1 with `out_of_memory` in `error`.
template <class Body>
guint8 guarded(gchar *error, const char *out_of_memory, Body &&body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error(error, out_of_memory);
    return 1;
  }
}

}  // namespace quindor::format

#endif  // QUINDOR_FORMAT_FRAME_H
