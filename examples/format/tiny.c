/*
 * tiny.c - an example format plug-in for Quindor: the "tiny" format, a
 * 16-byte header (the 4 bytes "TINY", then width, height and bands as
 * little-endian 32-bit unsigned numbers) followed by every sample as a
 * little-endian double, band after band (BV), each band row-major.
 *
 * The library is tiny.so, so its exports are is_valid_tiny_file,
 * load_tiny_data and save_tiny_data, and Quindor saves files named
 * *.tiny through it.  Saves go through cubedata_write_file_atomically.
 */
#include <stdint.h>

#include <quindor_plugin_helper.h>

QUINDOR_DECLARE_FORMAT_PLUGIN(tiny);

static guint32 read_u32(const unsigned char *bytes) {
  return (guint32)bytes[0] | (guint32)bytes[1] << 8 | (guint32)bytes[2] << 16 |
         (guint32)bytes[3] << 24;
}

static void write_u32(unsigned char *bytes, guint32 value) {
  int i;
  for (i = 0; i < 4; ++i) bytes[i] = (unsigned char)(value >> (8 * i));
}

guint8 is_valid_tiny_file(const gchar *name) {
  unsigned char magic[4] = {0};
  FILE *file = fopen(name, "rb");
  size_t got;
  if (file == NULL) return 1;
  got = fread(magic, 1, 4, file);
  fclose(file);
  return got == 4 && memcmp(magic, "TINY", 4) == 0 ? 0 : 1;
}

guint8 load_tiny_data(image_struct *image, gchar *error) {
  unsigned char header[16];
  guint64 count;
  long length;
  FILE *file = fopen(get_image_path(image), "rb");
  if (file == NULL) {
    quindor_format_error(error, "Cannot open the tiny file.");
    return 1;
  }
  if (fread(header, 1, 16, file) != 16 || memcmp(header, "TINY", 4) != 0) {
    fclose(file);
    quindor_format_error(error, "The tiny file has no header.");
    return 1;
  }
  count = (guint64)read_u32(header + 4) * read_u32(header + 8) * read_u32(header + 12);
  /* Check the length before allocating: a damaged header must not ask for
   * terabytes. */
  if (fseek(file, 0, SEEK_END) != 0 || (length = ftell(file)) < 0 ||
      (guint64)length != 16 + count * 8 || fseek(file, 16, SEEK_SET) != 0) {
    fclose(file);
    quindor_format_error(error, "The tiny file's length does not match its header.");
    return 1;
  }
  set_image_width(image, read_u32(header + 4));
  set_image_height(image, read_u32(header + 8));
  set_image_bands(image, read_u32(header + 12));
  set_image_data_type(image, BV);
  if (quindor_new_image_buffers(image, error) != 0) {
    fclose(file);
    return 1;
  }
  {
    gdouble *samples = get_image_data(image);
    unsigned char bytes[8];
    guint64 i;
    int k;
    for (i = 0; i < count; ++i) {
      uint64_t bits = 0;
      if (fread(bytes, 1, 8, file) != 8) {
        fclose(file);
        free_image_data(image);
        free_image_data_bands(image);
        free_image_data_actual_band(image);
        quindor_format_error(error, "The tiny file is truncated.");
        return 1;
      }
      for (k = 7; k >= 0; --k) bits = bits << 8 | bytes[k];
      memcpy(&samples[i], &bits, 8);
    }
  }
  fclose(file);
  return quindor_finish_load(image, error);
}

/* Writes the record, band after band, whatever layout it is in. */
static gboolean write_tiny(FILE *stream, const gchar *temp_path, gpointer user_data) {
  image_struct *image = (image_struct *)user_data;
  const guint64 width = get_image_width(image), height = get_image_height(image);
  const guint64 bands = get_image_bands(image), pixels = width * height;
  const gdouble *samples = get_image_data(image);
  const int bv = get_image_data_type(image) == BV;
  unsigned char header[16];
  guint64 b, p;
  (void)temp_path;
  memcpy(header, "TINY", 4);
  write_u32(header + 4, (guint32)width);
  write_u32(header + 8, (guint32)height);
  write_u32(header + 12, (guint32)bands);
  if (fwrite(header, 1, 16, stream) != 16) return FALSE;
  if (pixels * bands > 0 && samples == NULL) return FALSE;
  for (b = 0; b < bands; ++b)
    for (p = 0; p < pixels; ++p) {
      const gdouble value = bv ? samples[b * pixels + p] : samples[p * bands + b];
      unsigned char bytes[8];
      uint64_t bits;
      int k;
      memcpy(&bits, &value, 8);
      for (k = 0; k < 8; ++k) bytes[k] = (unsigned char)(bits >> (8 * k));
      if (fwrite(bytes, 1, 8, stream) != 8) return FALSE;
    }
  return TRUE;
}

guint8 save_tiny_data(const gchar *filename, image_struct *image, gchar *error) {
  if (cubedata_write_file_atomically(filename, write_tiny, image, error) != 0) {
    quindor_format_error(error, "Cannot write the tiny file.");
    return 1;
  }
  return 0;
}
