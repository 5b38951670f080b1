/*
 * qdr.cpp - the format plug-in for QDR files: a 20-byte header (magic "QDR",
 * width, height, bands as native 32-bit integers, one layout byte, the
 * compressed length) and one zlib stream holding every sample as a double,
 * in the layout the header names.  Files are loaded and saved exactly as the
 * record holds its samples; nothing is converted.
 *
 * Beyond the plain format rules the loader refuses what would otherwise load
 * as garbage (a short header, a file shorter than its stream, a stream that
 * inflates to the wrong size, a sample count beyond 32 bits), and the saver
 * writes through a temporary file so a failure never destroys an existing
 * file.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "atomic_file.h"
#include "cubedata.h"
#include "format_frame/format_frame.h"

#include "quindor_export.h"

namespace {

constexpr size_t kHeaderSize = 20;
// zlib never expands data by more than this factor when deflating, so a
// stream of N bytes can never inflate past kMaxRatio * N (+ a little).
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr const char kOutOfMemory[] = "No se ha podido reservar memoria.";

using quindor::format::release_record;
using quindor::format::set_error;

struct FileCloser {
  void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct Header {
  guint32 width, height, bands;
  guint8 layout;
  guint32 compressed_length;
};

Header parse_header(const unsigned char *raw) {
  Header header;
  std::memcpy(&header.width, raw + 3, 4);
  std::memcpy(&header.height, raw + 7, 4);
  std::memcpy(&header.bands, raw + 11, 4);
  header.layout = raw[15];
  std::memcpy(&header.compressed_length, raw + 16, 4);
  return header;
}

guint8 load(image_struct *image, gchar *error) {
  File file(std::fopen(get_image_path(image), "rb"));
  if (!file) {
    set_error(error, "No se puede abrir el fichero.");
    return 1;
  }
  unsigned char raw[kHeaderSize];
  if (std::fread(raw, 1, kHeaderSize, file.get()) != kHeaderSize) {
    set_error(error, "Cabecera QDR incompleta.");
    return 1;
  }
  const Header header = parse_header(raw);
  const uint64_t samples = uint64_t(header.width) * header.height * header.bands;
  if (uint64_t(header.width) * header.height > UINT32_MAX || samples > UINT32_MAX) {
    set_error(error, "La imagen QDR tiene demasiadas muestras.");
    return 1;
  }
  struct stat info;
  if (fstat(fileno(file.get()), &info) != 0 ||
      uint64_t(info.st_size) < kHeaderSize + uint64_t(header.compressed_length)) {
    set_error(error, "El fichero QDR está truncado.");
    return 1;
  }
  const uint64_t raw_bytes = samples * 8;
  // The record also gets a display plane of one byte per pixel and a table
  // of one pointer per band, whatever the sample count: a header with 0
  // bands or 0 pixels must not make those gigabytes long either.
  const uint64_t record_bytes =
      raw_bytes + uint64_t(header.width) * header.height + uint64_t(header.bands) * 8;
  if (record_bytes > kMaxInflateRatio * uint64_t(header.compressed_length) + 1024) {
    set_error(error, "Error al descomprimir.");
    return 1;
  }

  set_image_width(image, header.width);
  set_image_height(image, header.height);
  set_image_bands(image, header.bands);
  set_image_data_type(image, data_type_enum(header.layout));
  if (new_image_data(image, error) != 0) return 1;
  if (new_image_data_bands(image, error) != 0 || new_image_data_actual_band(image, error) != 0) {
    release_record(image);
    return 1;
  }

  const size_t stream_length = header.compressed_length;
  unsigned char *stream = static_cast<unsigned char *>(std::calloc(stream_length ? stream_length : 1, 1));
  if (stream == nullptr) {
    set_error(error, "Error al descomprimir.");
    release_record(image);
    return 1;
  }
  const bool read_all = std::fread(stream, 1, stream_length, file.get()) == stream_length;
  file.reset();
  uLongf inflated = uLongf(raw_bytes);
  const int status = read_all ? uncompress(reinterpret_cast<Bytef *>(get_image_data(image)),
                                           &inflated, stream, uLong(stream_length))
                              : Z_DATA_ERROR;
  std::free(stream);
  if (!read_all) {
    set_error(error, "El fichero QDR está truncado.");
    release_record(image);
    return 1;
  }
  if (status != Z_OK || inflated != raw_bytes) {
    set_error(error, "Error al descomprimir.");
    release_record(image);
    return 1;
  }
  return quindor::format::make_band_zero_current(image, error);
}

bool write_item(FILE *file, const void *data, size_t size) {
  return size == 0 || std::fwrite(data, size, 1, file) == 1;
}

guint8 save(const gchar *filename, image_struct *image, gchar *error) {
  const guint32 width = get_image_width(image), height = get_image_height(image),
                bands = get_image_bands(image);
  const uint64_t samples = uint64_t(width) * height * bands;
  if (samples > UINT32_MAX) {
    set_error(error, "La imagen tiene demasiadas muestras para QDR.");
    return 1;
  }
  if (samples > 0 && get_image_data(image) == nullptr) {
    set_error(error, "Error al guardar los datos de la imagen.");
    return 1;
  }
  quindor::AtomicFile output(filename);
  FILE *file = output.stream();
  if (!output.ok() || file == nullptr) {
    set_error(error, "No se puede crear el fichero.");
    return 1;
  }
  const guint8 layout = guint8(get_image_data_type(image));
  if (!write_item(file, "QDR", 3)) {
    set_error(error, "Error al guardar el tipo de fichero.");
    return 1;
  }
  if (!write_item(file, &width, 4)) {
    set_error(error, "Error al guardar el ancho de la imagen.");
    return 1;
  }
  if (!write_item(file, &height, 4)) {
    set_error(error, "Error al guardar el alto de la imagen.");
    return 1;
  }
  if (!write_item(file, &bands, 4)) {
    set_error(error, "Error al guardar el número de bandas de la imagen.");
    return 1;
  }
  if (!write_item(file, &layout, 1)) {
    set_error(error, "Error al guardar la organización de los datos.");
    return 1;
  }
  const uLong source_length = uLong(samples * 8);
  uLongf dest_length = compressBound(source_length);
  unsigned char *compressed = static_cast<unsigned char *>(std::calloc(dest_length, 1));
  if (compressed == nullptr) {
    set_error(error, "Error al comprimir.");
    return 1;
  }
  static const gdouble kNoSamples = 0;
  const Bytef *source = reinterpret_cast<const Bytef *>(samples ? get_image_data(image) : &kNoSamples);
  if (compress(compressed, &dest_length, source, source_length) != Z_OK ||
      dest_length > UINT32_MAX) {
    std::free(compressed);
    set_error(error, "Error al guardar los datos de la imagen.");
    return 1;
  }
  const guint32 stored_length = guint32(dest_length);
  if (!write_item(file, &stored_length, 4)) {
    std::free(compressed);
    set_error(error, "Error al guardar el tamaño de los datos comprimidos.");
    return 1;
  }
  const bool data_written = write_item(file, compressed, dest_length);
  std::free(compressed);
  if (!data_written || !output.commit()) {
    set_error(error, "Error al guardar los datos de la imagen.");
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" {

QUINDOR_EXPORT guint8 is_valid_qdr_file(const gchar *name) {
  char header[3] = {0, 0, 0};
  FILE *file = name ? std::fopen(name, "r") : nullptr;
  if (file == nullptr) {
    std::fprintf(stderr, "Error opening QDR file \"%s\"!\n", name ? name : "");
    return 1;
  }
  const size_t got = std::fread(header, 1, 3, file);
  std::fclose(file);
  (void)got;  // a short read leaves zero bytes, which never spell the magic
  return std::memcmp(header, "QDR", 3) == 0 ? 0 : 1;
}

QUINDOR_EXPORT guint8 load_qdr_data(image_struct *image, gchar *error) {
  if (image == nullptr) {
    set_error(error, "No hay imagen.");
    return 1;
  }
  return quindor::format::guarded(error, kOutOfMemory, [&] { return load(image, error); });
}

QUINDOR_EXPORT guint8 save_qdr_data(const gchar *filename, image_struct *image, gchar *error) {
  if (filename == nullptr || image == nullptr) {
    set_error(error, "No se puede crear el fichero.");
    return 1;
  }
  return quindor::format::guarded(error, kOutOfMemory, [&] { return save(filename, image, error); });
}

}  // extern "C"
