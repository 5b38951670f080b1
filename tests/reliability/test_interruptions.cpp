// Runs that end early: the quindor program in a child process, stopped by
// SIGINT or SIGTERM while it works (once a stage-start line is out, or once
// a temporary file or folder of the run exists), or by a file-size limit
// with SIGXFSZ at its default action, as a shell's `ulimit -f` leaves it.
// Whatever stops it, no temporary file or folder may stay behind and no
// accuracy.json may be written; a signal gives 128 + its number, the line
// "interrupted" and the names of the run's complete files (each of which
// must exist); the file-size limit gives the status and message of any
// failed write.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/test_support.h"

using namespace quindor::test;

extern char **environ;

namespace {

// Every path below `folder` (relative to it) whose name satisfies `wanted`.
std::vector<std::string> find_below(const std::string &folder,
                                    const std::function<bool(const std::string &)> &wanted,
                                    const std::string &prefix = "") {
  std::vector<std::string> found;
  for (const std::string &name : folder_entries(folder)) {
    const std::string path = folder + "/" + name;
    if (wanted(name)) found.push_back(prefix + name);
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      for (const std::string &inner : find_below(path, wanted, prefix + name + "/"))
        found.push_back(inner);
  }
  return found;
}

bool temporary(const std::string &name) { return name.find(".tmp-") != std::string::npos; }

// The quindor program in `cwd`, with $TMPDIR set to `tmpdir`, standard
// output on a pipe read here and standard error into a file; SIGINT,
// SIGTERM and SIGXFSZ at their default actions, unblocked.
class Child {
 public:
  Child(const std::vector<std::string> &args, const std::string &cwd, const std::string &tmpdir,
        rlim_t file_size_limit = RLIM_INFINITY)
      : err_path_(cwd + "/child-stderr") {
    std::vector<std::string> words = {QUINDOR_TEST_HOST, "--plugins", plugin_dir(), "--threads", "2"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> environment = {"TMPDIR=" + tmpdir};
    for (char **e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) environment.push_back(*e);
    std::vector<char *> argv, envp;
    for (std::string &w : words) argv.push_back(w.data());
    for (std::string &e : environment) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls until exec
      dup2(pipe_fds[1], STDOUT_FILENO);
      dup2(err_fd, STDERR_FILENO);
      const int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, STDIN_FILENO);
      for (int number : {SIGINT, SIGTERM, SIGXFSZ}) signal(number, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct rlimit limit;
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = file_size_limit;
      setrlimit(RLIMIT_FSIZE, &limit);
      if (chdir(cwd.c_str()) == 0) execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    close(err_fd);
    out_fd_ = pipe_fds[0];
  }
  ~Child() {
    if (out_fd_ >= 0) close(out_fd_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Reads standard output until a line holding `marker` has come (false at
  // its end, or after a minute).
  bool wait_for_line(const std::string &marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t newline = out_.find('\n', scanned_);
      if (newline != std::string::npos) {
        const bool found = out_.substr(scanned_, newline - scanned_).find(marker) != std::string::npos;
        scanned_ = newline + 1;
        if (found) return true;
        continue;
      }
      if (!read_some(1000) && ended_) return false;
    }
    return false;
  }

  // Waits until `folder` holds an entry satisfying `wanted` (false after a minute).
  bool wait_for_entry(const std::string &folder, const std::function<bool(const std::string &)> &wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string &name : folder_entries(folder))
        if (wanted(name)) return true;
      read_some(0);  // keeps the pipe from filling
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  void send(int number) { kill(pid_, number); }

  // The exit status (-N: killed by signal N), once standard output has ended.
  int finish() {
    while (!ended_ && read_some(60000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  const std::string &out() const { return out_; }
  std::string err() const { return read_file(err_path_); }

 private:
  // False at the end of the output (ended_ is then set) or after `wait_ms` without any.
  bool read_some(int wait_ms) {
    pollfd p{out_fd_, POLLIN, 0};
    if (ended_ || poll(&p, 1, wait_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    out_.append(buffer, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false, ended_ = false;
  std::string out_, err_path_;
  size_t scanned_ = 0;
};

// The names listed after "complete:" in the interruption's message.
std::vector<std::string> listed_files(const std::string &err) {
  std::vector<std::string> names;
  size_t at = err.find("complete:\n");
  if (at == std::string::npos) return names;
  at += 10;
  while (at < err.size() && err.compare(at, 2, "  ") == 0) {
    const size_t end = err.find('\n', at);
    names.push_back(err.substr(at + 2, end - at - 2));
    at = end + 1;
  }
  return names;
}

// A scratch folder holding the demo's scene (scene/scene.qdr,
// scene/ground_truth.qdr) and a noise cube that takes a while to write as
// GeoTIFF (noise.qdr); tmp/ is the children's $TMPDIR.
struct Scene {
  TempDir dir;
  Scene() {
    const ProcessResult made = run_quindor(
        {"--plugins", plugin_dir(), "demo", "--out", "scene"}, dir.path());
    if (made.status != 0) ADD_FAILURE() << made.err;
    write_file(dir.file("noise.qdr"), qdr_file(384, 384, 24, uniform_noise(size_t(384) * 384 * 24, 3)));
    mkdir(dir.file("tmp").c_str(), 0777);
  }
};

// What every early end must leave: no temporary anywhere, no accuracy.json
// in the run's folder, and an empty $TMPDIR.
void expect_nothing_half_done(const Scene &scene, const std::string &out_folder) {
  EXPECT_EQ(find_below(scene.dir.path(), temporary), std::vector<std::string>{});
  if (!out_folder.empty()) {
    EXPECT_EQ(find_below(scene.dir.file(out_folder), [](const std::string &name) {
                return name == "accuracy.json";
              }),
              std::vector<std::string>{});
  }
  EXPECT_EQ(folder_entries(scene.dir.file("tmp")), std::vector<std::string>{});
}

}  // namespace

TEST(Interruptions, ASignalRemovesTheTemporariesAndNamesTheCompleteFiles) {
  Scene scene;
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int signal_number;
    std::string line;          // sent once this line is out, or
    std::string entry_folder;  // once this folder (relative) holds an entry starting with
    std::string entry_start;
    std::string out_folder;    // where accuracy.json would go
    std::vector<std::string> complete;  // must be among the files listed
  };
  const std::vector<Case> cases = {
      {"demo, SIGINT during the classifier", {"demo", "--out", "d"}, SIGINT, "[4/7] svm: started",
       "", "", "d", {"d/scene.qdr", "d/ground_truth.qdr", "d/baseline.qdr"}},
      // The pictures are written beside the stages, so the signal waits for
      // the first one to be in place rather than for a stage line.
      {"classify, SIGTERM once its first picture is written",
       {"classify", "scene/scene.qdr", "scene/ground_truth.qdr", "--out", "c"}, SIGTERM, "", "c",
       "cube_false_colour.png", "c", {"c/cube_false_colour.png"}},
      {"convert, SIGTERM while the file is written", {"convert", "noise.qdr", "x.tif"}, SIGTERM,
       "", ".", ".x.tif.tmp-", "", {}},
      {"run, SIGINT while the plug-in works in its temporary folder",
       {"run", "pcaprofile", "--image", "scene/scene.qdr", "--save", "p.qdr"}, SIGINT, "", "tmp",
       "quindor-", "", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Child child(c.args, scene.dir.path(), scene.dir.file("tmp"));
    const bool working =
        c.line.empty() ? child.wait_for_entry(scene.dir.file(c.entry_folder),
                                              [&](const std::string &name) {
                                                return name.rfind(c.entry_start, 0) == 0;
                                              })
                       : child.wait_for_line(c.line);
    ASSERT_TRUE(working) << child.out() << child.err();
    child.send(c.signal_number);
    const int status = child.finish();
    const std::string err = child.err();
    EXPECT_EQ(status, 128 + c.signal_number) << err;
    EXPECT_NE(err.find("quindor: interrupted"), std::string::npos) << err;
    const std::vector<std::string> listed = listed_files(err);
    for (const std::string &name : c.complete)
      EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name << "\n" << err;
    for (const std::string &name : listed)
      EXPECT_TRUE(access(scene.dir.file(name).c_str(), R_OK) == 0) << name << " is listed";
    if (listed.empty()) {
      EXPECT_NE(err.find("no file of this run is complete"), std::string::npos) << err;
    }
    expect_nothing_half_done(scene, c.out_folder);
  }
}

TEST(Interruptions, AFileSizeLimitGivesTheFailedWriteAndNoSignalDeath) {
  Scene scene;
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string message, out_folder;
  };
  const std::vector<Case> cases = {
      {"convert", {"convert", "noise.qdr", "x.tif"}, "cannot save x.tif", ""},
      {"classify",
       {"classify", "scene/scene.qdr", "scene/ground_truth.qdr", "--out", "c"}, "c/", "c"},
      {"demo", {"demo", "--out", "d"}, "cannot save d/scene.qdr", "d"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Child child(c.args, scene.dir.path(), scene.dir.file("tmp"), 64 * 1024);
    const int status = child.finish();
    const std::string err = child.err();
    EXPECT_EQ(status, 1) << "-25 is death by SIGXFSZ\n" << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    expect_nothing_half_done(scene, c.out_folder);
  }
}
