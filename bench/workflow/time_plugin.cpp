/*
 * time_plugin.cpp - one timed call of a processing plug-in, for the
 * side-by-side comparison:
 *   time-plugin PLUGIN CUBE [--classification MAP] [--segmentation MAP] [-p VALUE]...
 * Prints one JSON line: wall-clock seconds of `run`, the peak resident
 * memory during the call (the high-water mark is reset after loading, so
 * it covers the input image plus whatever the call adds), and the sizes of
 * the image before and after.
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <exception>
#include <fstream>
#include <string>

#include "host/image_files.h"
#include "host/plugin_call.h"
#include "host/plugin_registry.h"

namespace {

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double image_bytes(image_struct *image) {
  return double(get_image_width(image)) * get_image_height(image) * get_image_bands(image) * 8.0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: time-plugin PLUGIN CUBE [--classification MAP] [--segmentation MAP] [-p VALUE]...\n");
    return 2;
  }
  try {
    quindor::PluginRegistry registry(QUINDOR_BENCH_PLUGIN_DIR);
    const quindor::ProcessingPlugin &plugin = registry.require_processing(argv[1]);
    quindor::Workspace work;
    work.image = quindor::load_image(registry, argv[2]);
    const size_t w = get_image_width(work.image.get()), h = get_image_height(work.image.get());
    std::vector<std::string> values;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) values.push_back(argv[++i]);
      else if (std::strcmp(argv[i], "--classification") == 0 && i + 1 < argc)
        work.classification = quindor::load_map(registry, argv[++i], "classification", w, h);
      else if (std::strcmp(argv[i], "--segmentation") == 0 && i + 1 < argc)
        work.segmentation = quindor::load_map(registry, argv[++i], "segmentation", w, h);
      else throw std::runtime_error(std::string("unknown argument ") + argv[i]);
    }
    work.ground_truth = quindor::synthetic_ground_truth(w, h, work.classification.largest());
    const double input = image_bytes(work.image.get());
    quindor::ensure_output_folder();
    // The plug-ins print their own progress; keep stdout for the result line.
    std::fflush(stdout);
    FILE *saved = std::fopen("/dev/null", "w");
    const int out = dup(fileno(stdout));
    dup2(fileno(saved), fileno(stdout));
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    quindor::call_plugin(plugin, work, values);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = peak_resident_kib();
    std::fflush(stdout);
    dup2(out, fileno(stdout));
    std::fclose(saved);
    std::printf("{\"plugin\": \"%s\", \"seconds\": %.6f, \"peak_bytes\": %.0f, "
                "\"input_bytes\": %.0f, \"output_bytes\": %.0f}\n",
                plugin.id.c_str(), seconds, double(peak) * 1024.0, input,
                image_bytes(work.image.get()));
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "time-plugin: %s\n", e.what());
    return 1;
  }
}
