/*
 * test_support.cpp - shared fixtures of the test suites.
 */
#include "tests/support/test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

// Handed to posix_spawn, so programs started here inherit the test process's environment.
extern char **environ;

namespace quindor::test {

std::string plugin_dir() { return QUINDOR_TEST_PLUGIN_DIR; }
// The slash makes dlopen treat the name as a path instead of searching the library folders.
std::string plugin_path(const std::string &name) { return plugin_dir() + "/" + name + ".so"; }

// RTLD_NOW makes an unresolved function fail here and not in the middle of a test, and RTLD_LOCAL
// keeps one plug-in's exports from serving another's lookups. A failed load is recorded but does
// not stop the test, so handle_ may stay null.
PluginLibrary::PluginLibrary(const std::string &name) {
  handle_ = dlopen(plugin_path(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << name << ": " << dlerror();
}
PluginLibrary::~PluginLibrary() {
  if (handle_) dlclose(handle_);
}
void *PluginLibrary::symbol(const char *name) const {
  // With glibc a null handle means RTLD_DEFAULT, which would search the whole process and could
  // find an unrelated symbol, hence the check.
  void *address = handle_ ? dlsym(handle_, name) : nullptr;
  if (address == nullptr) ADD_FAILURE() << "missing export " << name;
  return address;
}
std::string PluginLibrary::text(const char *function) const {
  // Zero-filled so that the function finds an empty string to append to, and so that a missing
  // export yields empty text.
  std::vector<char> buffer(QUINDOR_TEXT_BUFFER_SIZE, '\0');
  if (auto f = fn<plugin_text_fn>(function)) {
    EXPECT_EQ(f(buffer.data()), TRUE);
  }
  return buffer.data();
}

TempDir::TempDir(bool enter) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/quindor-test-XXXXXX";
  const char *made = mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = made;
  if (enter) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) previous_ = cwd;
    if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
  }
}
TempDir::~TempDir() {
  // Leaves the folder before deleting it. An empty path_ means that none was created, so nothing
  // is removed.
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) std::perror("chdir");
  if (path_.empty()) return;
  // FTW_DEPTH visits contents before their folder, since remove needs an empty one, and FTW_PHYS
  // keeps the walk from following symbolic links out of the tree.
  nftw(path_.c_str(),
       [](const char *p, const struct stat *, int, struct FTW *) { return std::remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

// Flushing first sends text already buffered to the old target; otherwise it would turn up in the
// capture. saved_ keeps that target open for finish.
FdCapture::FdCapture(int fd) : fd_(fd) {
  std::fflush(stdout);
  std::fflush(stderr);
  sink_ = std::tmpfile();
  saved_ = dup(fd_);
  dup2(fileno(sink_), fd_);
}
FdCapture::~FdCapture() { finish(); }
// Later calls, including the destructor's, return the stored text. The flush must come before dup2
// puts the old target back, or buffered output would miss the sink. The rewind is needed because
// fd_ and sink_ share one file offset, left at the end by the writes.
std::string FdCapture::finish() {
  if (done_) return text_;
  done_ = true;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_, fd_);
  close(saved_);
  std::rewind(sink_);
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, sink_)) > 0) text_.append(chunk, got);
  std::fclose(sink_);
  return text_;
}

namespace {

// The cap on file sizes for the children started while it lives.
class FileSizeLimit {
 public:
  // Limits and ignored signals pass through to a spawned program, so they are set on this process
  // just around the spawn. Zero bytes means no cap, and then nothing is touched.
  explicit FileSizeLimit(uint64_t bytes) : active_(bytes != 0) {
    if (!active_) return;
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    // Only the soft limit drops; the hard one stays, so the destructor can raise it again without
    // privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    if (!active_) return;
    // The cap goes before the handler, so SIGXFSZ never has its old effect while the cap is in
    // force.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  bool active_;
  struct rlimit saved_ {};
  sighandler_t previous_handler_ = SIG_DFL;
};

}  // namespace

int run_with_file_size_limit(uint64_t bytes, const std::function<int()> &body) {
  // Empties the output buffers before the fork; otherwise the child would hold a copy of pending
  // text and write it a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    const int status = body();
    // _exit does not flush stdio, so this has to. It also keeps only the low 8 bits of the status:
    // a body returning 256 would be seen as 0.
    std::fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// When setlocale fails, the locale stays as it was. The destructor sets "C" and not the earlier
// locale, so scopes do not nest.
LocaleScope::LocaleScope(const char *name) : active_(setlocale(LC_ALL, name) != nullptr) {}
LocaleScope::~LocaleScope() { setlocale(LC_ALL, "C"); }

// A folder that cannot be opened gives the same empty list as an empty one. readdir promises no
// order, hence the sort.
std::vector<std::string> folder_entries(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

ProcessResult run_quindor(const std::vector<std::string> &args, const std::string &cwd,
                          uint64_t file_size_limit) {
  std::vector<std::string> words = {QUINDOR_TEST_HOST};
  words.insert(words.end(), args.begin(), args.end());
  return run_program(words, cwd, file_size_limit);
}

// Output goes to files and not pipes, so a child that prints a lot cannot block while this process
// waits for it. Both are read before scratch is destroyed.
ProcessResult run_program(const std::vector<std::string> &program, const std::string &cwd,
                          uint64_t file_size_limit) {
  TempDir scratch;
  const std::string out_path = scratch.file("out"), err_path = scratch.file("err");
  std::vector<std::string> words = program;
  std::vector<char *> argv;
  // argv points into the strings of words, so words must not change until the spawn is done.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string previous;
  // The child inherits the working directory, so this process moves there and back around the
  // spawn. A relative program path is therefore resolved from cwd, while the output paths under
  // /tmp are absolute and unaffected.
  if (!cwd.empty()) {
    char here[4096];
    if (getcwd(here, sizeof here)) previous = here;
    if (chdir(cwd.c_str()) != 0) ADD_FAILURE() << "chdir " << cwd;
  }
  pid_t pid = 0;
  ProcessResult result;
  int spawned = 0;
  {
    // The inner block ends the cap right after the spawn, before this process writes files of its
    // own.
    const FileSizeLimit limit(file_size_limit);
    spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  }
  if (!previous.empty() && chdir(previous.c_str()) != 0) ADD_FAILURE() << "chdir back";
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::vector<std::string> mapped_blas_libraries() {
  std::vector<std::string> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string base = path.substr(path.find_last_of('/') + 1);
    // Accepts names such as libcblas.so.3 or liblapacke.so, and skips a file that merely has blas
    // in its name without the lib prefix.
    if (base.rfind("lib", 0) != 0 ||
        (base.find("blas") == std::string::npos && base.find("lapack") == std::string::npos))
      continue;
    // A library is mapped in several pieces, and symbolic links can give it several names;
    // comparing resolved paths lists it once. If realpath fails, the mapped path is used.
    char real[4096];
    const std::string resolved = realpath(path.c_str(), real) ? real : path;
    if (std::find(found.begin(), found.end(), resolved) == found.end()) found.push_back(resolved);
  }
  return found;
}

// A file that cannot be opened reads as empty text, with no failure recorded.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

Image image_with(guint32 width, guint32 height, guint32 bands, data_type_enum layout,
                 const std::vector<double> &samples) {
  Image image = make_image(width, height, bands, layout);
  EXPECT_EQ(samples.size(), size_t(width) * height * bands);
  std::copy(samples.begin(), samples.end(), get_image_data(image.get()));
  char error[256];
  // An image without samples has no band 0 to load. Otherwise the band becomes current only when
  // loading it returns 0.
  if (!samples.empty() && set_image_data_band(image.get(), 0, error) == 0)
    set_image_actual_band(image.get(), 0);
  return image;
}

std::vector<double> uniform_noise(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(0, 1);
  std::vector<double> out(count);
  for (double &v : out) v = value(rng);
  return out;
}

std::vector<double> samples_of(image_struct *image) {
  // The cast comes first so that the product is computed in size_t and not in 32 bits.
  const size_t count =
      size_t(get_image_width(image)) * get_image_height(image) * get_image_bands(image);
  const double *data = get_image_data(image);
  return data ? std::vector<double>(data, data + count) : std::vector<double>();
}

// 3 + 4 + 4 + 4 + 1 + 4 = 20 bytes, with the integers in the machine's own byte order.
std::string qdr_header(guint32 w, guint32 h, guint32 b, guint8 layout, guint32 length) {
  std::string bytes = "QDR";
  bytes.append((const char *)&w, 4).append((const char *)&h, 4).append((const char *)&b, 4);
  bytes.push_back(char(layout));
  bytes.append((const char *)&length, 4);
  return bytes;
}

std::string deflate_bytes(const std::string &raw) {
  // Starts at zlib's worst-case size; compress then overwrites length with the size really used,
  // and the resize trims to it.
  uLongf length = compressBound(raw.size());
  std::string out(length, '\0');
  compress((Bytef *)out.data(), &length, (const Bytef *)raw.data(), raw.size());
  out.resize(length);
  return out;
}

std::string double_bytes(const std::vector<double> &values) {
  return std::string((const char *)values.data(), values.size() * sizeof(double));
}

std::string qdr_file(guint32 w, guint32 h, guint32 b, const std::vector<double> &samples) {
  const std::string stream = deflate_bytes(double_bytes(samples));
  // The header's length is that of the compressed stream, not of the raw samples.
  return qdr_header(w, h, b, 1, guint32(stream.size())) + stream;
}

// With 3 pixels and 2 bands, pixel 0 of band 1 moves from index 1 * 3 + 0 = 3 to 0 * 2 + 1 = 1.
// band_view must hold pixels * bands values.
std::vector<double> to_pixel_view(const std::vector<double> &band_view, size_t pixels, size_t bands) {
  std::vector<double> pixel_view(band_view.size());
  for (size_t b = 0; b < bands; ++b)
    for (size_t p = 0; p < pixels; ++p) pixel_view[p * bands + b] = band_view[b * pixels + p];
  return pixel_view;
}

}  // namespace quindor::test
