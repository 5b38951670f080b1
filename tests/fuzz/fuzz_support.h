/*
 * fuzz_support.h - what the fuzz targets share: opening a built plug-in the
 * way the host does (RTLD_NOW | RTLD_LOCAL), a scratch working folder with
 * plugins/output for the inspection images, silencing the banners the
 * plug-ins print on every run, and a reader that turns the fuzzer's bytes
 * into sizes, labels and samples.
 */
#ifndef QUINDOR_FUZZ_SUPPORT_H
#define QUINDOR_FUZZ_SUPPORT_H

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cubedata.h"
#include "quindor_plugin.h"

namespace quindor::fuzz {

// A fault of the harness itself, not of the code under test.
[[noreturn]] inline void harness_error(const std::string &what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what.c_str());
  std::abort();
}

inline void *open_plugin(const char *name) {
  const std::string path = std::string(QUINDOR_FUZZ_PLUGIN_DIR) + "/" + name + ".so";
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) harness_error("cannot load " + path + ": " + dlerror());
  return handle;
}

template <class Fn>
Fn symbol(void *handle, const std::string &name) {
  void *address = dlsym(handle, name.c_str());
  if (address == nullptr) harness_error("missing export " + name);
  return reinterpret_cast<Fn>(address);
}

// Moves into a fresh folder under /tmp with plugins/output in it, and sends
// standard output (banners, settings lines) to /dev/null.
// The fuzzer's bytes as the file a loader or validity test is given.
inline void write_input(const std::string &path, const uint8_t *data, size_t size) {
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) harness_error("cannot write the input file");
  if (size) std::fwrite(data, 1, size, file);
  std::fclose(file);
}

inline std::string enter_scratch_folder() {
  char pattern[] = "/tmp/quindor-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) harness_error("no scratch folder");
  mkdir("plugins", 0777);
  mkdir("plugins/output", 0777);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    std::fflush(stdout);
    dup2(null_fd, 1);
    close(null_fd);
  }
  return pattern;
}

// Takes values from the front of the input; past its end everything is 0.
class Bytes {
 public:
  Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(u8()) << (8 * i);
    return v;
  }
  double f64() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= uint64_t(u8()) << (8 * i);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // Copies up to n bytes into out and zero-fills the rest.
  void fill(uint8_t *out, size_t n) {
    const size_t take = pos_ < size_ ? std::min(n, size_ - pos_) : 0;
    if (take) std::memcpy(out, data_ + pos_, take);
    std::memset(out + take, 0, n - take);
    pos_ += take;
  }
  size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// A complete record (buffers allocated, band 0 current) of the given size.
inline image_struct *make_image(guint32 width, guint32 height, guint32 bands,
                                data_type_enum layout) {
  image_struct *image = new_image();
  if (image == nullptr) harness_error("no image record");
  set_image_width(image, width);
  set_image_height(image, height);
  set_image_bands(image, bands);
  set_image_data_type(image, layout);
  char error[CUBEDATA_ERROR_SIZE] = "";
  if (new_image_data(image, error) || new_image_data_bands(image, error) ||
      new_image_data_actual_band(image, error))
    harness_error(std::string("image buffers: ") + error);
  return image;
}

inline guint32 *copy_to_heap(const guint32 *labels, size_t count) {
  guint32 *block = static_cast<guint32 *>(std::malloc((count ? count : 1) * sizeof(guint32)));
  if (block == nullptr) harness_error("no map block");
  if (count) std::memcpy(block, labels, count * sizeof(guint32));
  return block;
}

// The two exports of a processing plug-in that a fuzz run needs.
struct ProcessingPlugin {
  void *handle = nullptr;
  run_fn run = nullptr;
  tamano_total_param_fn total_param = nullptr;
  explicit ProcessingPlugin(const char *name) : handle(open_plugin(name)) {
    run = symbol<run_fn>(handle, "run");
    total_param = symbol<tamano_total_param_fn>(handle, "tamano_total_param");
  }
};

}  // namespace quindor::fuzz

#endif
