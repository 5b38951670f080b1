/*
 * label_map_writer.h - the fused class map as a binary PGM for inspection:
 * one byte per pixel while the classes fit a byte, two (most significant
 * first) beyond 255 classes.
 */
#ifndef QUINDOR_MAJORITY_VOTE_LABEL_MAP_WRITER_H
#define QUINDOR_MAJORITY_VOTE_LABEL_MAP_WRITER_H

#include "cubedata.h"
#include "quindor_export.h"

namespace quindor::majority_vote {
// `height` rows of `width` labels, row-major, written to `path` with maximum
// grey value `classes` (at least 1), whole or not at all.  A file that
// cannot be created or written is reported on standard error ("No puedo
// grabar fichero ...") and gives false.
bool write_label_map(int height, int width, const guint32 *map, const char *path,
                     guint32 classes);
}  // namespace quindor::majority_vote

extern "C" {
// write_label_map for callers of the plug-in's export, without the result.
QUINDOR_EXPORT void crear_imagen(int V, int H, const guint32 *clasificacion, const char *nombre,
                                 guint32 nclases);
}

#endif
