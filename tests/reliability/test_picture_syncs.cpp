// Which writes wait for the disk: an output file is synced, and so is its
// folder after the rename, while the plug-ins' inspection pictures (the
// host library's PGM export, the vote's label map) are renamed into place
// whole but never synced.  fsync is counted by a definition of it in this
// program, which the libraries' calls reach before the C library's.
#include <dlfcn.h>

#include <atomic>

#include "atomic_file.h"
#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {
std::atomic<int> fsync_calls{0};
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  ++fsync_calls;
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

TEST(PictureSyncs, OutputsAreSyncedAndPicturesAreNot) {
  TempDir dir(true);
  mkdir("plugins", 0777);
  mkdir("plugins/output", 0777);
  PluginLibrary shedvote("shedvote");
  std::vector<double> truth(6, 0);
  truth[0] = 2;
  Image gt = image_with(3, 2, 1, BV, truth);
  const guint32 labels[] = {1, 2, 2, 1, 1, 2};
  const struct {
    const char *what;
    const char *file;
    std::function<bool()> write;
    int syncs;
  } rows[] = {
      {"an output through AtomicFile", "out.bin",
       [] {
         AtomicFile file("out.bin");
         return file.ok() && std::fputs("data", file.stream()) >= 0 && file.commit();
       },
       2},
      {"AtomicFile with Sync::kSkip", "picture.bin",
       [] {
         AtomicFile file("picture.bin", AtomicFile::Sync::kSkip);
         return file.ok() && std::fputs("data", file.stream()) >= 0 && file.commit();
       },
       0},
      {"the host library's PGM", "grey.pgm",
       [] {
         const guint8 bytes[6] = {1, 2, 3, 4, 5, 6};
         char error[128] = "";
         return save_pgm_byte("grey.pgm", bytes, 3, 2, error, "me", "") == 0;
       },
       0},
      {"the vote's label map", "plugins/output/majorityVote.pgm",
       [&] {
         using CrearImagen = void (*)(int, int, const guint32 *, const char *, guint32);
         StdoutCapture quiet;
         shedvote.fn<CrearImagen>("crear_imagen")(2, 3, labels, "plugins/output/majorityVote.pgm",
                                                  2);
         return true;
       },
       0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fsync_calls = 0;
    EXPECT_TRUE(row.write());
    EXPECT_FALSE(read_file(row.file).empty());
    EXPECT_EQ(fsync_calls.load(), row.syncs);
  }
}
