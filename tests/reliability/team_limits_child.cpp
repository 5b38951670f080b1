// The chain under a limit on threads, in a process of its own (the limits
// and the user change cannot be undone).  Every part with parallel regions
// runs once on one thread, before any limit (so the memory it needs is
// held), then again on eight threads under the limit: the host library's
// passes, the MAT format plug-in, the noise estimate, denoising, the
// watershed, pcaprofile, the classifier and the majority vote, each through
// the host's call path.  The second run's bytes go to OUT.
//
//   team_limits_child PLUGIN_DIR small|large|two-calls none|as|nproc=K OUT
//
// two-calls: instead of the chain, two guarded calls at once on two threads
// (two_calls_at_once below); run it with nproc=4.
// as: the address space is what the process holds plus 2 MB (no room for a
// thread's stack); nproc=K: K threads besides the process's own, under a
// user of its own when started as root (the limit is not applied to root).
// Exit status: 0 done, 3 the limit did not leave exactly the threads it
// should (the run would prove nothing), 4 a step failed.
#include <dirent.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cubedata.h"
#include "host/image_files.h"
#include "host/workflow/noise_estimate.h"
#include "openmp_team.h"
#include "host/plugin_call.h"
#include "host/plugin_registry.h"
#include "host/workflow/svm_classifier.h"

using namespace quindor;

namespace {

std::mutex gate;

// How many threads (up to `most`) can exist at once besides this one.
int startable(int most) {
  std::vector<pthread_t> made;
  gate.lock();
  for (int i = 0; i < most; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, [](void *) -> void * {
          gate.lock();
          gate.unlock();
          return nullptr;
        }, nullptr) != 0)
      break;
    made.push_back(t);
  }
  gate.unlock();
  for (pthread_t t : made) pthread_join(t, nullptr);
  return int(made.size());
}

size_t address_space_held() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * size_t(sysconf(_SC_PAGESIZE));
}

// Tasks (threads) of the processes whose real user is `uid`, this one's
// included: what the process-count limit is measured against.
long tasks_of(uid_t uid) {
  long count = 0;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent *entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string key;
    long real = -1, threads = 0;
    while (status >> key) {
      if (key == "Uid:") status >> real;
      else if (key == "Threads:") status >> threads;
      status.ignore(1 << 16, '\n');
    }
    if (real == long(uid)) count += threads;
  }
  closedir(proc);
  return count;
}

void append(std::string &out, const void *data, size_t bytes) {
  out.append(static_cast<const char *>(data), bytes);
}
void append_samples(std::string &out, image_struct *image) {
  const size_t count = size_t(get_image_width(image)) * get_image_height(image) *
                       get_image_bands(image);
  append(out, get_image_data(image), count * sizeof(double));
}
void append_map(std::string &out, const LabelMap &map) {
  append(out, map.data, map.size() * sizeof(guint32));
}

Image copy_of(image_struct *source) {
  Image copy = make_image(get_image_width(source), get_image_height(source),
                          get_image_bands(source), get_image_data_type(source));
  const size_t count = size_t(get_image_width(source)) * get_image_height(source) *
                       get_image_bands(source);
  std::memcpy(get_image_data(copy.get()), get_image_data(source), count * sizeof(double));
  return copy;
}

// A scene of three materials in vertical stripes with a little noise,
// pixel after pixel (PV), and its ground truth.
struct Scene {
  Image cube;
  LabelMap truth;
};
Scene make_scene(guint32 width, guint32 height, guint32 bands) {
  Scene s{make_image(width, height, bands, PV), LabelMap(width, height)};
  double *data = get_image_data(s.cube.get());
  uint64_t state = 12345;
  for (size_t p = 0; p < size_t(width) * height; ++p) {
    const guint32 material = guint32((p % width) * 3 / width);
    s.truth.data[p] = material + 1;
    for (size_t b = 0; b < bands; ++b) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const double noise = double(state >> 40) / double(1ull << 24);
      data[p * bands + b] = 40.0 * material + 10.0 * double(b % 3) + 5.0 * noise;
    }
  }
  return s;
}

std::string run_chain(const PluginRegistry &registry, guint32 width, guint32 height) {
  std::string out;
  Scene scene = make_scene(width, height, 6);
  const double noise = estimate_noise(scene.cube.get());
  append(out, &noise, sizeof noise);

  // The host library's passes straight, on a copy.
  Image passes = copy_of(scene.cube.get());
  char error[300] = {};
  if (exchange_pv_bv(passes.get(), error) != 0) throw std::runtime_error(error);
  image_scale_0_1(passes.get());
  append_samples(out, passes.get());

  // Through the MAT format plug-in and back.
  save_image(registry, "cube.mat", scene.cube.get());
  Image loaded = load_image(registry, "cube.mat");
  append_samples(out, loaded.get());

  // The watershed on the cube as it came (it turns it band after band).
  Workspace segment;
  segment.image = copy_of(scene.cube.get());
  segment.ground_truth = image_from_map(scene.truth);
  call_plugin(registry.require_processing("watershed"), segment, {});
  append_samples(out, segment.image.get());
  append_map(out, segment.segmentation);

  Workspace work;
  work.image = std::move(scene.cube);
  work.ground_truth = image_from_map(scene.truth);
  call_plugin(registry.require_processing("denoising"), work, {"2", "1"});
  append_samples(out, work.image.get());
  call_plugin(registry.require_processing("pcaprofile"), work, {"3", "2", ""});
  append_samples(out, work.image.get());

  std::vector<size_t> train;
  for (size_t p = 0; p < scene.truth.size(); p += 7) train.push_back(p);
  work.classification = LabelMap(width, height);
  classify_pixels(work.image.get(), scene.truth.data, train, SvmSettings(),
                  work.classification.data);
  append_map(out, work.classification);

  work.segmentation = std::move(segment.segmentation);
  call_plugin(registry.require_processing("shedvote"), work, {});
  append_map(out, work.classification);
  return out;
}

// Two calls at once on two threads under a limit of four threads besides
// the process's own, one of them taken by the second call's thread: the
// first call takes the three left, and the second, counting while the first
// has not started its team yet, must not count them again.  Both then run a
// region at the same moment.  0: both finished with teams of 4 and 1.
int two_calls_at_once() {
  std::mutex lock;
  std::condition_variable changed;
  int step = 0;
  auto wait_for = [&](int wanted) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return step >= wanted; });
  };
  auto advance = [&] {
    std::lock_guard<std::mutex> hold(lock);
    ++step;
    changed.notify_all();
  };
  auto region = [] {
    volatile int sink = 0;
#pragma omp parallel
    {
      usleep(100000);
      sink = omp_get_thread_num();
    }
    (void)sink;
  };
  int second_team = 0;
  std::thread second([&] {
    wait_for(1);
    {
      const OpenMpTeam team;
      second_team = team.size();
      advance();
      region();
    }
  });
  const OpenMpTeam team;
  const int first_team = team.size();
  advance();
  wait_for(2);
  region();
  second.join();
  std::fprintf(stderr, "team_limits_child: teams of %d and %d\n", first_team, second_team);
  return first_team == 4 && second_team == 1 ? 0 : 5;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: team_limits_child PLUGIN_DIR small|large|two-calls none|as|nproc=K OUT\n");
    return 2;
  }
  const std::string size = argv[2], mode = argv[3];
  const guint32 width = size == "small" ? 24 : 160, height = size == "small" ? 20 : 120;
  try {
    const PluginRegistry registry(argv[1]);
    omp_set_num_threads(1);
    if (size != "two-calls") run_chain(registry, width, height);

    int expected = -1;  // threads the limit leaves (as: fewer than the team's seven)
    if (mode == "as") {
      const rlim_t limit = address_space_held() + (2u << 20);
      const rlimit as = {limit, limit};
      if (setrlimit(RLIMIT_AS, &as) != 0) throw std::runtime_error("setrlimit RLIMIT_AS failed");
      // The stack of the one thread the first run started (the watershed's
      // picture writer) is kept by the C library for reuse, so one can be had.
      if (startable(7) >= 7) {
        std::fprintf(stderr, "team_limits_child: the address-space limit leaves a whole team\n");
        return 3;
      }
    } else if (mode.rfind("nproc=", 0) == 0) {
      expected = std::atoi(mode.c_str() + 6);
      // Root is not held to the limit: a user of its own, whose only tasks
      // are this process's.
      uid_t uid = getuid();
      long others = 0;  // tasks of the user besides this process's one
      if (geteuid() == 0) {
        uid = uid_t(2000000000u + unsigned(getpid()) % 100000u);
        // The first run's folders are root's; the second writes in them.
        for (const char *folder : {"plugins", "plugins/output"}) chmod(folder, 0777);
        if (setgroups(0, nullptr) != 0 || setgid(gid_t(uid)) != 0 || setuid(uid) != 0)
          throw std::runtime_error("cannot change the user");
      } else {
        others = tasks_of(uid) - 1;
      }
      const rlim_t limit = rlim_t(1 + others + expected);
      const rlimit nproc = {limit, limit};
      if (setrlimit(RLIMIT_NPROC, &nproc) != 0)
        throw std::runtime_error("setrlimit RLIMIT_NPROC failed");
    }
    if (expected >= 0 && startable(expected + 4) != expected) {
      std::fprintf(stderr, "team_limits_child: the limit leaves %d threads, not %d\n",
                   startable(expected + 4), expected);
      return 3;
    }

    omp_set_num_threads(8);
    int status = 0;
    if (size == "two-calls") {
      status = two_calls_at_once();
    } else {
      const std::string bytes = run_chain(registry, width, height);
      std::ofstream file(argv[4], std::ios::binary);
      file.write(bytes.data(), std::streamsize(bytes.size()));
      file.close();
      status = file.good() ? 0 : 4;
    }
    // Without the exit handlers: under the limit, a leak checker's would
    // want a thread of its own.
    std::fflush(nullptr);
    _exit(status);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "team_limits_child: %s\n", e.what());
    return 4;
  }
}
