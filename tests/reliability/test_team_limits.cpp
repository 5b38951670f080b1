// The OpenMP runtime ends the process when it cannot start a team member.
// Each row of the first test runs the whole chain (team_limits_child.cpp) in a child process
// under a limit that leaves fewer threads than the eight asked for: no room
// for a thread's stack, no thread at all, two threads.  The child must
// finish and its bytes must be those of the same chain without a limit.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "tests/support/test_support.h"

using namespace quindor::test;

namespace {

struct Row {
  const char *size, *mode;
};

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The child's bytes, or a failure naming its status and standard error.
std::string chain_bytes(const Row &row) {
  TempDir dir;
  chmod(dir.path().c_str(), 0777);  // the child may run as another user
  const ProcessResult r = run_program(
      {QUINDOR_TEAM_LIMITS_CHILD, plugin_dir(), row.size, row.mode, dir.file("out")}, dir.path());
  EXPECT_EQ(r.status, 0) << row.size << " " << row.mode << ": " << r.err;
  return read_file(dir.file("out"));
}

TEST(TeamLimits, TheChainFinishesWithTheUnlimitedBytesUnderEachLimit) {
  const Row rows[] = {{"small", "as"}, {"large", "nproc=0"}, {"large", "nproc=2"}};
  for (const Row &row : rows) {
#if defined(__SANITIZE_ADDRESS__)
    // An address-space limit cannot coexist with the sanitizer's shadow.
    if (std::string(row.mode) == "as") continue;
#endif
    SCOPED_TRACE(std::string(row.size) + " " + row.mode);
    const std::string unlimited = chain_bytes({row.size, "none"});
    ASSERT_FALSE(unlimited.empty());
    EXPECT_TRUE(chain_bytes(row) == unlimited);
  }
}

// Two calls at once on two threads, under a limit that leaves the first
// call's team no thread to spare: the second, counting before the first
// has started its team, must not be given the same threads.
TEST(TeamLimits, TwoCallsAtOnceDoNotCountTheSameThreads) {
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const ProcessResult r = run_program(
      {QUINDOR_TEAM_LIMITS_CHILD, plugin_dir(), "two-calls", "nproc=4", dir.file("out")},
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
