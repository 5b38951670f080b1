/*
 * pictures.cpp - PNG output through libpng.
 *
 * Scenes are often a few dozen pixels across, so every picture is enlarged
 * by a whole factor, nearest neighbour (each sample becomes a square block
 * and no colour is invented).  Class maps carry their key beside them: a
 * swatch, the label (and its name) and the pixel count of every label
 * present, drawn with the built-in bitmap font.
 */
#include "host/workflow/pictures.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "atomic_file.h"
#include "host/workflow/legend_font.h"
#include "host/workflow/number_text.h"

namespace quindor {

namespace {

// A neutral grey for unlabelled pixels, twenty colours far apart from each
// other, then hues by the golden angle.
constexpr uint8_t kPalette[][3] = {
    {190, 190, 190},       {230, 25, 75},  {60, 180, 75},  {255, 225, 25}, {0, 130, 200},
    {245, 130, 48},  {145, 30, 180}, {70, 240, 240}, {240, 50, 230}, {210, 245, 60},
    {250, 190, 212}, {0, 128, 128},  {220, 190, 255}, {170, 110, 40}, {255, 250, 200},
    {128, 0, 0},     {170, 255, 195}, {128, 128, 0}, {255, 215, 180}, {0, 0, 128},
    {128, 128, 128}};
// Labels 0 to 20 take their colour from the table; from 21 on class_colour computes one.
constexpr uint32_t kFixed = sizeof kPalette / sizeof kPalette[0];

// Frees both libpng structures on every way out of write_png's try block, including a throw
// between the two creations, when info is still null.
struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// libpng requires that its error handler does not return. Throwing meets that and leads to the
// catch in write_png, which adds the file name.
void png_error_handler(png_structp, png_const_charp message) { throw std::runtime_error(message); }
void png_warning_handler(png_structp, png_const_charp) {}

// color_type: PNG_COLOR_TYPE_GRAY / RGB / PALETTE; rows of `channels` bytes per pixel.
void write_png(const std::string &path, const uint8_t *pixels, size_t width, size_t height,
               int color_type, int channels, const std::vector<png_color> &palette = {}) {
  if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff)
    throw std::runtime_error("cannot write " + path + ": empty or oversized picture");
  AtomicFile file(path);
  if (!file.ok()) throw std::runtime_error("cannot create " + path);
  try {
    PngWriter w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_handler,
                                    png_warning_handler);
    if (!w.png) throw std::runtime_error("libpng could not start");
    w.info = png_create_info_struct(w.png);
    if (!w.info) throw std::runtime_error("libpng could not start");
    png_init_io(w.png, file.stream());
    png_set_IHDR(w.png, w.info, png_uint_32(width), png_uint_32(height), 8, color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (color_type == PNG_COLOR_TYPE_PALETTE)
      png_set_PLTE(w.png, w.info, palette.data(), int(palette.size()));
    // One filter and run-length matches: on class maps, gradients and false
    // colour alike this writes 3 to 5 times faster than libpng's adaptive
    // filters with full deflate, within a few per cent of their size (class
    // maps a little larger, noisy reliefs smaller).  The last stage's
    // pictures are written after it, so their time is the run's.
    png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_strategy(w.png, Z_RLE);
    png_write_info(w.png, w.info);
    for (size_t y = 0; y < height; ++y)
      png_write_row(w.png, const_cast<png_bytep>(pixels + y * width * size_t(channels)));
    png_write_end(w.png, w.info);
  } catch (const std::runtime_error &e) {  // libpng's own texts name no file
    throw std::runtime_error("cannot write " + path + ": " + e.what());
  }
  if (!file.commit()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::array<uint8_t, 3> class_colour(uint32_t label) {
  if (label < kFixed) return {kPalette[label][0], kPalette[label][1], kPalette[label][2]};
  // Label 21 turns to 2887.66 degrees, which is 7.66 after the wrap and hue 0.128 in sixths of the
  // circle. That is sector 0 with x = 0.128, and at brightness 0.95 the colour is (242, 31, 0).
  const double hue = std::fmod(double(label) * 137.50776, 360.0) / 60.0;
  const double x = 1 - std::fabs(std::fmod(hue, 2.0) - 1);
  double r = 0, g = 0, b = 0;
  switch (int(hue)) {
    case 0: r = 1, g = x; break;
    case 1: r = x, g = 1; break;
    case 2: g = 1, b = x; break;
    case 3: g = x, b = 1; break;
    case 4: r = x, b = 1; break;
    default: r = 1, b = x; break;
  }
  // Alternating the brightness sets consecutive labels apart by more than their hue.
  const double value = (label % 2) ? 0.95 : 0.7;
  return {uint8_t(std::lround(r * value * 255)), uint8_t(std::lround(g * value * 255)),
          uint8_t(std::lround(b * value * 255))};
}

// Rounds the factor up, so the long side reaches at least kPictureSide: for a side of 512, a scene
// 145 pixels long gets factor 4 and becomes 580. Larger scenes keep factor 1, and an empty one
// does not divide by zero.
size_t picture_scale_for(size_t width, size_t height) {
  const size_t longest = std::max<size_t>(1, std::max(width, height));
  return std::max<size_t>(1, (kPictureSide + longest - 1) / longest);
}

std::vector<uint8_t> enlarge(const uint8_t *pixels, size_t width, size_t height, size_t channels,
                             size_t scale) {
  const size_t out_width = width * scale;
  std::vector<uint8_t> out(out_width * height * scale * channels);
  // Whole-number division repeats the source: at scale 3, output rows 0, 1 and 2 all read source
  // row 0, and columns work the same way.
  for (size_t y = 0; y < height * scale; ++y) {
    uint8_t *row = out.data() + y * out_width * channels;
    const uint8_t *source = pixels + (y / scale) * width * channels;
    for (size_t x = 0; x < out_width; ++x)
      std::memcpy(row + x * channels, source + (x / scale) * channels, channels);
  }
  return out;
}

void stretch_contrast(uint8_t *bytes, size_t count) {
  if (count == 0) return;
  size_t histogram[256] = {};
  for (size_t i = 0; i < count; ++i) ++histogram[bytes[i]];
  // The values at the 2nd and 98th percentile: the first value whose
  // cumulative count passes each share.
  auto percentile = [&](double share) {
    // The rank is a zero-based position in sorted order: with 200 bytes the two shares give ranks
    // 3 and 195. The histogram finds the value there without sorting.
    const size_t rank = size_t(share * double(count - 1));
    size_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += histogram[v];
      if (seen > rank) return v;
    }
    return 255;
  };
  const int low = percentile(0.02), high = percentile(0.98);
  // A nearly constant picture is left as it is, which also keeps the division below from having a
  // zero divisor.
  if (high <= low) return;
  for (size_t i = 0; i < count; ++i) {
    // The subtraction is done in int because bytes below low give negative values, which the clamp
    // turns into 0. With low 50 and high 150, byte 100 becomes 128.
    const double scaled = double(int(bytes[i]) - low) / double(high - low);
    bytes[i] = uint8_t(std::lround(std::clamp(scaled, 0.0, 1.0) * 255));
  }
}

namespace {

// An RGB canvas and the few drawing operations a legend needs.
struct Canvas {
  size_t width, height;
  std::vector<uint8_t> rgb;
  Canvas(size_t w, size_t h) : width(w), height(h), rgb(w * h * 3, 255) {}
  // Clips at the right and bottom edges, so text or swatches that run past the canvas are cut off
  // instead of writing outside rgb.
  void fill(size_t x0, size_t y0, size_t w, size_t h, std::array<uint8_t, 3> colour) {
    for (size_t y = y0; y < std::min(height, y0 + h); ++y)
      for (size_t x = x0; x < std::min(width, x0 + w); ++x)
        std::copy(colour.begin(), colour.end(), rgb.begin() + std::ptrdiff_t((y * width + x) * 3));
  }
  // Each character advances by kGlyphWidth + 1 columns, leaving one blank column between glyphs,
  // and each set bit becomes a zoom x zoom square.
  void text(size_t x0, size_t y0, const std::string &s, size_t zoom) {
    for (size_t i = 0; i < s.size(); ++i)
      for (int gy = 0; gy < kGlyphHeight; ++gy) {
        const uint8_t row = glyph_row(s[i], gy);
        for (int gx = 0; gx < kGlyphWidth; ++gx)
          if (row & (0x10 >> gx))
            fill(x0 + (i * (kGlyphWidth + 1) + size_t(gx)) * zoom, y0 + size_t(gy) * zoom, zoom,
                 zoom, kInk);
      }
  }
  static constexpr std::array<uint8_t, 3> kInk = {32, 32, 32};
};

std::string right_aligned(const std::string &s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

void write_class_map_png(const std::string &path, const uint32_t *labels, size_t width,
                         size_t height, size_t scale, const ClassNames &class_names) {
  const size_t n = width * height;
  // The labels present and their pixels, in label order, counted run by
  // run: a class map's rows are long runs of one label, so this is one
  // look-up a run where sorting a copy took a tenth of a second on a
  // two-million-pixel map.
  std::map<uint32_t, size_t> counted;
  for (size_t i = 0; i < n;) {
    size_t end = i + 1;
    while (end < n && labels[end] == labels[i]) ++end;
    counted[labels[i]] += end - i;
    i = end;
  }
  const std::vector<std::pair<uint32_t, size_t>> present(counted.begin(), counted.end());
  // One line per label present; a map of very many labels shows the first
  // ones and says how many more there are.
  constexpr size_t kMostEntries = 240;
  std::vector<std::string> names, counts;
  std::vector<uint32_t> shown;
  for (const auto &[label, pixels] : present) {
    if (names.size() + 1 == kMostEntries && present.size() > kMostEntries) {
      names.push_back("... " + std::to_string(present.size() - shown.size()) + " more");
      counts.push_back("");
      break;
    }
    shown.push_back(label);
    names.push_back(label == 0 ? "0 unlabelled" : ascii_name(labelled_name(class_names, label)));
    counts.push_back(std::to_string(pixels) + " px");
  }
  size_t name_width = 0, count_width = 0;
  for (const std::string &s : names) name_width = std::max(name_width, s.size());
  for (const std::string &s : counts) count_width = std::max(count_width, s.size());

  constexpr size_t kZoom = 2, kMargin = 12, kSwatch = 14, kLine = kGlyphHeight * kZoom + 6;
  const size_t char_width = (kGlyphWidth + 1) * kZoom;
  const size_t map_width = width * scale, map_height = height * scale;
  const size_t entry_width = kSwatch + char_width * (1 + name_width + 2 + count_width) + kMargin;
  const size_t fit = map_height > 2 * kMargin ? (map_height - 2 * kMargin) / kLine : 0;
  const size_t per_column = std::max(fit, std::min<size_t>(names.size(), 24));
  const size_t columns = (names.size() + per_column - 1) / per_column;
  Canvas canvas(map_width + kMargin + columns * entry_width,
                std::max(map_height, 2 * kMargin + per_column * kLine));
  // Each row's colours are worked out once per run of one label (a label
  // past the fixed palette costs a hue computation), then copied for the
  // rows an enlarged map repeats.
  for (size_t y = 0; y < map_height; ++y) {
    uint8_t *row = canvas.rgb.data() + y * canvas.width * 3;
    if (y % scale != 0) {
      std::memcpy(row, row - canvas.width * 3, map_width * 3);
      continue;
    }
    const uint32_t *source = labels + (y / scale) * width;
    for (size_t x = 0; x < width;) {
      size_t end = x + 1;
      while (end < width && source[end] == source[x]) ++end;
      const std::array<uint8_t, 3> colour = class_colour(source[x]);
      for (size_t i = x * scale; i < end * scale; ++i) std::memcpy(row + i * 3, colour.data(), 3);
      x = end;
    }
  }
  for (size_t e = 0; e < names.size(); ++e) {
    const size_t x = map_width + kMargin + (e / per_column) * entry_width;
    const size_t y = kMargin + (e % per_column) * kLine;
    if (e < shown.size()) {
      canvas.fill(x, y, kSwatch, kSwatch, {96, 96, 96});  // a frame keeps light swatches visible
      canvas.fill(x + 1, y + 1, kSwatch - 2, kSwatch - 2, class_colour(shown[e]));
    }
    std::string line = names[e] + std::string(name_width - names[e].size() + 2, ' ') +
                       right_aligned(counts[e], count_width);
    canvas.text(x + kSwatch + char_width, y, line, kZoom);
  }
  write_png(path, canvas.rgb.data(), canvas.width, canvas.height, PNG_COLOR_TYPE_RGB, 3);
}

void write_grey_png(const std::string &path, const uint8_t *bytes, size_t width, size_t height,
                    size_t scale) {
  const std::vector<uint8_t> big = enlarge(bytes, width, height, 1, scale);
  write_png(path, big.data(), width * scale, height * scale, PNG_COLOR_TYPE_GRAY, 1);
}

void write_rgb_png(const std::string &path, const uint8_t *rgb, size_t width, size_t height,
                   size_t scale) {
  const std::vector<uint8_t> big = enlarge(rgb, width, height, 3, scale);
  write_png(path, big.data(), width * scale, height * scale, PNG_COLOR_TYPE_RGB, 3);
}

std::array<size_t, 3> false_colour_bands(size_t bands) {
  const double shares[3] = {0.60, 0.35, 0.15};
  std::array<size_t, 3> chosen{};
  for (size_t c = 0; c < 3; ++c)
    chosen[c] = bands == 0 ? 0 : std::min(bands - 1, size_t(shares[c] * double(bands)));
  return chosen;
}

double nanometres_per_unit(const std::string &units) {
  std::string u;
  for (char c : units)
    if (!std::isspace(static_cast<unsigned char>(c)))
      u += char(std::tolower(static_cast<unsigned char>(c)));
  for (const char *nm : {"nm", "nanometer", "nanometers", "nanometre", "nanometres"})
    if (u == nm) return 1;
  for (const char *um : {"um", "\xc2\xb5m", "\xce\xbcm", "micrometer", "micrometers", "micrometre",
                         "micrometres", "micron", "microns"})
    if (u == um) return 1000;
  return 0;
}

FalseColourChoice choose_false_colour(size_t bands, const double *wavelengths, size_t count,
                                      const std::string &units) {
  FalseColourChoice choice;
  choice.bands = false_colour_bands(bands);
  const double scale = nanometres_per_unit(units);
  if (wavelengths == nullptr || count != bands || bands == 0 || scale == 0) return choice;
  for (size_t b = 0; b < bands; ++b)
    if (!std::isfinite(wavelengths[b])) return choice;
  const double targets[3] = {640, 550, 470};
  std::array<size_t, 3> nearest{};
  for (size_t c = 0; c < 3; ++c) {
    // The first of equally near bands.
    for (size_t b = 1; b < bands; ++b)
      if (std::fabs(wavelengths[b] * scale - targets[c]) <
          std::fabs(wavelengths[nearest[c]] * scale - targets[c]))
        nearest[c] = b;
  }
  if (nearest[0] == nearest[1] && nearest[1] == nearest[2]) return choice;
  choice.bands = nearest;
  choice.by_wavelength = true;
  for (size_t c = 0; c < 3; ++c) choice.nanometres[c] = wavelengths[nearest[c]] * scale;
  return choice;
}

std::string false_colour_title(const FalseColourChoice &choice) {
  const std::array<size_t, 3> &b = choice.bands;
  std::string title = "false colour of the cube (bands " + std::to_string(b[0]) + ", " +
                      std::to_string(b[1]) + ", " + std::to_string(b[2]);
  if (choice.by_wavelength) {
    // Four significant digits: what a header gives, without its noise.
    auto nm = [](double v) { return number_text(v, 4, std::chars_format::general); };
    title += " at " + nm(choice.nanometres[0]) + ", " + nm(choice.nanometres[1]) + ", " +
             nm(choice.nanometres[2]) + " nm";
  }
  return title + ")";
}

namespace {

// Channel `channel` of `rgb` from one band's values.
void stretch_into_channel(const double *values, size_t n, uint8_t *rgb, size_t channel) {
  std::vector<double> sorted(values, values + n);
  const size_t lo_at = n / 100, hi_at = n - 1 - n / 100;
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(lo_at), sorted.end());
  const double low = sorted[lo_at];
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(hi_at), sorted.end());
  const double high = sorted[hi_at];
  const double range = high > low ? high - low : 1;
  for (size_t p = 0; p < n; ++p) {
    const double scaled = std::clamp((values[p] - low) / range, 0.0, 1.0);
    rgb[p * 3 + channel] = uint8_t(std::lround(scaled * 255));
  }
}

}  // namespace

FalseColourPlanes false_colour_planes(image_struct *cube) {
  FalseColourPlanes copy;
  const size_t width = get_image_width(cube), height = get_image_height(cube);
  const size_t bands = get_image_bands(cube), n = width * height;
  const double *data = get_image_data(cube);
  if (data == nullptr || bands == 0 || n == 0) return copy;
  const bool bv = get_image_data_type(cube) == BV || bands == 1;
  guint32 count = 0;
  const double *wavelengths = get_image_wavelengths(cube, &count);
  copy.choice = choose_false_colour(bands, wavelengths, count, get_image_wavelength_units(cube));
  for (size_t c = 0; c < 3; ++c) {
    const size_t band = copy.choice.bands[c];
    std::vector<double> &values = copy.planes[c];
    if (bv) {
      values.assign(data + band * n, data + (band + 1) * n);
    } else {
      values.resize(n);
      for (size_t p = 0; p < n; ++p) values[p] = data[p * bands + band];
    }
  }
  return copy;
}

std::vector<uint8_t> false_colour(image_struct *cube, std::array<size_t, 3> *bands_used) {
  const size_t n = size_t(get_image_width(cube)) * get_image_height(cube);
  FalseColourPlanes copy = false_colour_planes(cube);
  if (copy.planes[0].empty()) return std::vector<uint8_t>(n * 3, 0);
  if (bands_used) *bands_used = copy.choice.bands;
  return false_colour({copy.planes[0].data(), copy.planes[1].data(), copy.planes[2].data()}, n);
}

std::vector<uint8_t> false_colour(const std::array<const double *, 3> &planes, size_t pixels) {
  std::vector<uint8_t> rgb(pixels * 3, 0);
  if (pixels == 0) return rgb;
  for (size_t c = 0; c < 3; ++c) stretch_into_channel(planes[c], pixels, rgb.data(), c);
  return rgb;
}

bool read_pgm(const std::string &path, size_t *width, size_t *height, std::vector<uint8_t> *bytes) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  // Reads one decimal header number after skipping blanks and '#' comments up to the line's end.
  // At the end of the file c is EOF, neither blank nor digit, so the loops stop and the result is
  // false.
  auto token = [&](unsigned long *value) {
    int c = std::fgetc(file);
    while (c == '#' || std::isspace(c)) {
      if (c == '#')
        while (c != '\n' && c != EOF) c = std::fgetc(file);
      c = std::fgetc(file);
    }
    if (!std::isdigit(c)) return false;
    *value = 0;
    while (std::isdigit(c)) {
      *value = *value * 10 + unsigned(c - '0');
      c = std::fgetc(file);
    }
    return true;  // c, the single blank after the number, is consumed
  };
  unsigned long w = 0, h = 0, maxval = 0;
  // The && chain reads the fields in file order and stops at the first failure. A maxval below 256
  // means one byte per sample, as the fread below expects.
  const bool header = std::fgetc(file) == 'P' && std::fgetc(file) == '5' && token(&w) &&
                      token(&h) && token(&maxval) && maxval > 0 && maxval < 256;
  bool ok = header && w > 0 && h > 0 && w * h < (1ul << 34);
  if (ok) {
    bytes->resize(w * h);
    // A file that ends early returns false, but bytes, width and height have been changed by then,
    // so callers must go by the return value.
    ok = std::fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
    *width = w;
    *height = h;
  }
  std::fclose(file);
  return ok;
}

}  // namespace quindor
