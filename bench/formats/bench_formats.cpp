/*
 * bench_formats.cpp - loading and saving the 610 x 340 x 103 synthetic cube
 * through the qdr and matfile plug-ins, as the host does it.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "image_files.h"
#include "plugin_registry.h"
#include "synthetic_scene.h"

namespace {

using namespace quindor;

struct Fixture {
  PluginRegistry registry{QUINDOR_BENCH_PLUGIN_DIR};
  Image cube;
  std::string folder;
  Fixture() {
    const Scene scene = make_scene(pavia_sized_settings());
    cube = make_image(guint32(scene.width), guint32(scene.height), guint32(scene.bands), BV);
    std::memcpy(get_image_data(cube.get()), scene.cube.data(), scene.cube.size() * sizeof(double));
    char pattern[] = "/tmp/quindor-bench-XXXXXX";
    folder = mkdtemp(pattern);
  }
  ~Fixture() {
    for (const char *name : {"/cube.qdr", "/cube.mat"}) std::remove((folder + name).c_str());
    rmdir(folder.c_str());
  }
};

Fixture &fixture() {
  static Fixture instance;
  return instance;
}

void save(benchmark::State &state, const char *name) {
  Fixture &f = fixture();
  const std::string path = f.folder + name;
  for (auto _ : state) save_image(f.registry, path, f.cube.get());
  state.SetBytesProcessed(int64_t(state.iterations()) * 610 * 340 * 103 * 8);
}

void load(benchmark::State &state, const char *name) {
  Fixture &f = fixture();
  const std::string path = f.folder + name;
  save_image(f.registry, path, f.cube.get());
  for (auto _ : state) {
    Image image = load_image(f.registry, path);
    benchmark::DoNotOptimize(get_image_data(image.get()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 610 * 340 * 103 * 8);
}

void BM_SaveQdr(benchmark::State &state) { save(state, "/cube.qdr"); }
void BM_LoadQdr(benchmark::State &state) { load(state, "/cube.qdr"); }
void BM_SaveMat(benchmark::State &state) { save(state, "/cube.mat"); }
void BM_LoadMat(benchmark::State &state) { load(state, "/cube.mat"); }

BENCHMARK(BM_SaveQdr)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadQdr)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveMat)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadMat)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
