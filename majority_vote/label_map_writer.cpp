/*
 * label_map_writer.cpp - writes the fused class map.  The header carries the
 * number of classes as the maximum grey value; above 255 classes a one-byte
 * body would truncate the labels, so the body switches to the two-byte
 * samples a PGM reader expects for a maximum above 255 (capped at the
 * largest 16-bit value); with no classes at all it is 1, as a PGM maximum
 * must be at least 1.  Its size message goes through the plug-in's message
 * buffer like every other message of the run.  The file is written beside
 * its place under a temporary name and renamed once it is complete, so a
 * failed write leaves an earlier map as it was; it is not synced to disk,
 * since it only shows the fused map the host already holds.
 */
#include "majority_vote/label_map_writer.h"

#include <cstdio>

#include "atomic_file.h"
#include "quindor_plugin.h"

extern "C" QUINDOR_EXPORT char *mensaje;

namespace quindor::majority_vote {

bool write_label_map(int height, int width, const guint32 *map, const char *path,
                     guint32 classes) {
  if (path == nullptr) return false;
  AtomicFile output(path, AtomicFile::Sync::kSkip);
  FILE *file = output.stream();
  if (file == nullptr) {
    std::fprintf(stderr, "No puedo grabar fichero %s\n", path);
    return false;
  }
  char own_buffer[QUINDOR_MENSAJE_SIZE];
  char *text = mensaje != nullptr ? mensaje : own_buffer;
  std::snprintf(text, QUINDOR_MENSAJE_SIZE, "%s %s,\n %s %dx%d\n", "Save file", path, "size", width,
                height);
  imprimir_mensaje(text);

  const bool wide = classes > 255;
  const guint32 maxval = classes == 0 ? 1 : classes > 65535 ? 65535 : classes;
  bool written = std::fprintf(file, "P5\n#CREADOR yo\n%d %d\n%u\n", width, height, maxval) > 0;
  const size_t rows = height > 0 ? size_t(height) : 0, columns = width > 0 ? size_t(width) : 0;
  if (map != nullptr) {
    for (size_t y = 0; y < rows && written; ++y) {
      const guint32 *labels = map + y * columns;
      for (size_t x = 0; x < columns; ++x) {
        if (wide) {
          const guint32 value = labels[x] > 65535 ? 65535 : labels[x];
          std::putc(int(value >> 8), file);
          std::putc(int(value & 0xff), file);
        } else {
          std::putc(int(labels[x] & 0xff), file);
        }
      }
      written = !std::ferror(file);
    }
  }
  if (!written || !output.commit()) {
    std::fprintf(stderr, "No puedo grabar fichero %s\n", path);
    return false;
  }
  return true;
}

}  // namespace quindor::majority_vote

extern "C" QUINDOR_EXPORT void crear_imagen(int V, int H, const guint32 *clasificacion,
                                            const char *nombre, guint32 nclases) {
  quindor::majority_vote::write_label_map(V, H, clasificacion, nombre, nclases);
}
