/*
 * brightness.c - an example processing plug-in for Quindor: every pixel
 * whose brightness (the mean of its bands, or one band's value) reaches a
 * threshold gets class 2, every other pixel class 1, in a new
 * classification map handed back to the host.  It reads the samples in
 * whichever layout they arrive and leaves the image unchanged.
 *
 * Parameters (the fields of the block, back to back):
 *   0  threshold, 16 bytes, default "0.5"
 *   1  band, 4 bytes, default "-1": the band to compare, or -1 for the
 *      mean of all bands; a band beyond the last means the last.
 */
#include <quindor_plugin_helper.h>

static const quindor_param_field fields[] = {
    {16, "0.5"},
    {4, "-1"},
};

static const quindor_plugin_info info = {
    2,                 /* ambito */
    "Brightness",      /* plugin_name */
    "1.0",             /* plugin_version */
    "Example Author",  /* plugin_author */
    "Brightness: class 2 for every pixel whose brightness reaches the threshold,\n"
    "class 1 for the others, in a new classification map.\n"
    "Parameters: threshold (default 0.5); band (default -1, the mean of all bands).\n",
    fields, 2,
    NULL, NULL /* the default banner, with the name */
};

static int brightness(quindor_run *r) {
  image_struct *image = r->image1;
  const size_t width = get_image_width(image), height = get_image_height(image);
  const size_t bands = get_image_bands(image), pixels = width * height;
  const gdouble *samples = get_image_data(image);
  const int bv = get_image_data_type(image) == BV;
  const double threshold = quindor_field_double(r, 0);
  int band = quindor_field_int(r, 1);
  size_t bright = 0, p, b;
  guint32 *map;

  if (bands == 0 || samples == NULL) {
    imprimir_mensaje("Brightness: the image has no samples.\n");
    return 1; /* sets *fail */
  }
  if (band >= (int)bands) band = (int)bands - 1; /* out of range: brought in */
  if (band < -1) band = -1;
  quindor_print("Threshold %g on %s.\n", threshold, band < 0 ? "the mean of all bands" : "one band");

  map = quindor_new_map(r->clasificacion, width, height);
  if (map == NULL) {
    imprimir_mensaje("Brightness: not enough memory for the map.\n");
    return 1;
  }
  for (p = 0; p < pixels; ++p) {
    /* Sample b of pixel p: p*bands + b in PV, b*pixels + p in BV. */
    double value = 0;
    if (band >= 0) {
      value = bv ? samples[(size_t)band * pixels + p] : samples[p * bands + (size_t)band];
    } else {
      for (b = 0; b < bands; ++b) value += bv ? samples[b * pixels + p] : samples[p * bands + b];
      value /= (double)bands;
    }
    map[p] = value >= threshold ? 2 : 1;
    bright += value >= threshold;
  }
  quindor_print("%zu of %zu pixels reach the threshold.\n", bright, pixels);
  return 0;
}

QUINDOR_PROCESSING_PLUGIN(info, brightness)
