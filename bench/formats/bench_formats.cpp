/*
 * bench_formats.cpp - loading and saving the 610 x 340 x 103 synthetic cube
 * (171 MB of doubles) through the qdr, matfile and gdal plug-ins, as the
 * host does it.  The gdal loads read an uncompressed ENVI file and an
 * uncompressed GeoTIFF (both of doubles, band after band) with a warm page
 * cache; the goal for them is at least 1 GB/s.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/image_files.h"
#include "host/plugin_registry.h"
#include "host/synthetic_scene.h"

namespace {

using namespace quindor;

// One registry, one cube and one scratch folder shared by the benchmarks here. The scene is only
// needed to fill the image, so it is a local of the constructor and its copy of the samples is
// released when the constructor returns.
struct Fixture {
  PluginRegistry registry{QUINDOR_BENCH_PLUGIN_DIR};
  Image cube;
  std::string folder;
  Fixture() {
    const Scene scene = make_scene(pavia_sized_settings());
    cube = make_image(guint32(scene.width), guint32(scene.height), guint32(scene.bands), BV);
    // memcpy counts bytes: 610 * 340 * 103 = 21,362,200 samples times 8 gives 170,897,600 bytes.
    // The image must therefore have been made with the scene's own three dimensions and hold
    // doubles.
    std::memcpy(get_image_data(cube.get()), scene.cube.data(), scene.cube.size() * sizeof(double));
    char pattern[] = "/tmp/quindor-bench-XXXXXX";
    // mkdtemp writes the unique name into its argument, so the pattern has to be a writable array.
    // The string then takes a copy that outlives it.
    folder = mkdtemp(pattern);
  }
  ~Fixture() {
    // rmdir only removes an empty folder, so a benchmark that writes a new file name has to add it
    // here. Names that were not written, as in a filtered run, just make remove fail, which is
    // ignored.
    for (const char *name : {"/cube.qdr", "/cube.mat", "/cube.img", "/cube.hdr", "/cube.tif",
                             "/plain.tif"})
      std::remove((folder + name).c_str());
    rmdir(folder.c_str());
  }
};

// Built on the first call, which callers make before their timed loop, and destroyed at normal
// exit, which clears the folder.
Fixture &fixture() {
  static Fixture instance;
  return instance;
}

void save(benchmark::State &state, const char *name) {
  Fixture &f = fixture();
  const std::string path = f.folder + name;
  for (auto _ : state) save_image(f.registry, path, f.cube.get());
  // Counts the samples in memory, not the size of the file, so compressed and plain formats are
  // rated on the same basis. The literals must follow the dimensions of pavia_sized_settings().
  state.SetBytesProcessed(int64_t(state.iterations()) * 610 * 340 * 103 * 8);
}

void load(benchmark::State &state, const char *name) {
  Fixture &f = fixture();
  const std::string path = f.folder + name;
  // Writes its own input, so a load benchmark works when a filter leaves out the matching save.
  save_image(f.registry, path, f.cube.get());
  for (auto _ : state) {
    // The image lives for one iteration, so its release is timed along with the load.
    Image image = load_image(f.registry, path);
    benchmark::DoNotOptimize(get_image_data(image.get()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 610 * 340 * 103 * 8);
}

// The plug-in writes tiled DEFLATE GeoTIFF; the plain one comes from GDAL's
// own tool.
void load_plain_geotiff(benchmark::State &state) {
  Fixture &f = fixture();
  // The ENVI file serves as the source for the conversion and is written anew here, so no other
  // benchmark has to run first.
  save_image(f.registry, f.folder + "/cube.img", f.cube.get());
  const std::string command = "gdal_translate -q -co COMPRESS=NONE -co INTERLEAVE=BAND '" +
                              f.folder + "/cube.img' '" + f.folder + "/plain.tif'";
  // A missing tool also gives a non-zero status, because the shell reports it. The benchmark is
  // then marked as skipped and returns before its loop.
  if (std::system(command.c_str()) != 0) {
    state.SkipWithError("gdal_translate failed");
    return;
  }
  for (auto _ : state) {
    Image image = load_image(f.registry, f.folder + "/plain.tif");
    benchmark::DoNotOptimize(get_image_data(image.get()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 610 * 340 * 103 * 8);
}

void BM_SaveQdr(benchmark::State &state) { save(state, "/cube.qdr"); }
void BM_LoadQdr(benchmark::State &state) { load(state, "/cube.qdr"); }
void BM_SaveMat(benchmark::State &state) { save(state, "/cube.mat"); }
void BM_LoadMat(benchmark::State &state) { load(state, "/cube.mat"); }

void BM_SaveEnvi(benchmark::State &state) { save(state, "/cube.img"); }
void BM_LoadEnvi(benchmark::State &state) { load(state, "/cube.img"); }
void BM_SaveGeoTiffDeflate(benchmark::State &state) { save(state, "/cube.tif"); }
void BM_LoadGeoTiffDeflate(benchmark::State &state) { load(state, "/cube.tif"); }
void BM_LoadGeoTiffPlain(benchmark::State &state) { load_plain_geotiff(state); }

BENCHMARK(BM_SaveQdr)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadQdr)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveMat)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadMat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveEnvi)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadEnvi)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LoadGeoTiffPlain)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SaveGeoTiffDeflate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadGeoTiffDeflate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
