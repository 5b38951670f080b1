/*
 * pictures.cpp - PNG output through libpng.
 *
 * Class maps with at most 256 labels are written as palette PNGs, so the
 * file itself carries the palette; more labels fall back to RGB.
 */
#include "pictures.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "atomic_file.h"

namespace quindor {

namespace {

// Twenty colours far apart from each other, then hues by the golden angle.
constexpr uint8_t kPalette[][3] = {
    {0, 0, 0},       {230, 25, 75},  {60, 180, 75},  {255, 225, 25}, {0, 130, 200},
    {245, 130, 48},  {145, 30, 180}, {70, 240, 240}, {240, 50, 230}, {210, 245, 60},
    {250, 190, 212}, {0, 128, 128},  {220, 190, 255}, {170, 110, 40}, {255, 250, 200},
    {128, 0, 0},     {170, 255, 195}, {128, 128, 0}, {255, 215, 180}, {0, 0, 128},
    {128, 128, 128}};
constexpr uint32_t kFixed = sizeof kPalette / sizeof kPalette[0];

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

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
  const double value = (label % 2) ? 0.95 : 0.7;
  return {uint8_t(std::lround(r * value * 255)), uint8_t(std::lround(g * value * 255)),
          uint8_t(std::lround(b * value * 255))};
}

void write_class_map_png(const std::string &path, const uint32_t *labels, size_t width,
                         size_t height) {
  const size_t n = width * height;
  uint32_t largest = 0;
  for (size_t i = 0; i < n; ++i) largest = std::max(largest, labels[i]);
  if (largest < 256) {
    std::vector<png_color> palette(size_t(largest) + 1);
    for (uint32_t k = 0; k <= largest; ++k) {
      const auto c = class_colour(k);
      palette[k] = {c[0], c[1], c[2]};
    }
    std::vector<uint8_t> index(n);
    for (size_t i = 0; i < n; ++i) index[i] = uint8_t(labels[i]);
    write_png(path, index.data(), width, height, PNG_COLOR_TYPE_PALETTE, 1, palette);
    return;
  }
  std::vector<uint8_t> rgb(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const auto c = class_colour(labels[i]);
    std::copy(c.begin(), c.end(), rgb.begin() + std::ptrdiff_t(i * 3));
  }
  write_png(path, rgb.data(), width, height, PNG_COLOR_TYPE_RGB, 3);
}

void write_grey_png(const std::string &path, const uint8_t *bytes, size_t width, size_t height) {
  write_png(path, bytes, width, height, PNG_COLOR_TYPE_GRAY, 1);
}

void write_rgb_png(const std::string &path, const uint8_t *rgb, size_t width, size_t height) {
  write_png(path, rgb, width, height, PNG_COLOR_TYPE_RGB, 3);
}

std::vector<uint8_t> false_colour(image_struct *cube, std::array<size_t, 3> *bands_used) {
  const size_t width = get_image_width(cube), height = get_image_height(cube);
  const size_t bands = get_image_bands(cube), n = width * height;
  const double *data = get_image_data(cube);
  const bool bv = get_image_data_type(cube) == BV || bands == 1;
  std::vector<uint8_t> rgb(n * 3, 0);
  if (data == nullptr || bands == 0 || n == 0) return rgb;
  const double shares[3] = {0.60, 0.35, 0.15};
  std::vector<double> values(n);
  for (int c = 0; c < 3; ++c) {
    const size_t band = std::min(bands - 1, size_t(shares[c] * double(bands)));
    if (bands_used) (*bands_used)[size_t(c)] = band;
    for (size_t p = 0; p < n; ++p) values[p] = bv ? data[band * n + p] : data[p * bands + band];
    std::vector<double> sorted = values;
    const size_t lo_at = n / 100, hi_at = n - 1 - n / 100;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(lo_at), sorted.end());
    const double low = sorted[lo_at];
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(hi_at), sorted.end());
    const double high = sorted[hi_at];
    const double range = high > low ? high - low : 1;
    for (size_t p = 0; p < n; ++p) {
      const double scaled = std::clamp((values[p] - low) / range, 0.0, 1.0);
      rgb[p * 3 + size_t(c)] = uint8_t(std::lround(scaled * 255));
    }
  }
  return rgb;
}

bool read_pgm(const std::string &path, size_t *width, size_t *height, std::vector<uint8_t> *bytes) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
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
  const bool header = std::fgetc(file) == 'P' && std::fgetc(file) == '5' && token(&w) &&
                      token(&h) && token(&maxval) && maxval > 0 && maxval < 256;
  bool ok = header && w > 0 && h > 0 && w * h < (1ul << 34);
  if (ok) {
    bytes->resize(w * h);
    ok = std::fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
    *width = w;
    *height = h;
  }
  std::fclose(file);
  return ok;
}

}  // namespace quindor
