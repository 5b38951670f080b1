/*
 * fuzz_format_valid.cpp - a format plug-in's validity test on arbitrary
 * file bytes: it answers 0 or 1, never faults, and for QDR answers 0
 * exactly when the file starts with the magic.
 */
#include <cstdio>

#include "fuzz_support.h"

using namespace quindor::fuzz;

namespace {
is_valid_file_fn is_valid;
std::string input_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  input_path = enter_scratch_folder() + "/input." FUZZ_FORMAT;
  void *handle = open_plugin(FUZZ_PLUGIN);
  is_valid = symbol<is_valid_file_fn>(handle, std::string("is_valid_") + FUZZ_FORMAT + "_file");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write_input(input_path, data, size);
  const guint8 answer = is_valid(input_path.c_str());
  if (answer > 1) std::abort();
  if (std::string(FUZZ_FORMAT) == "qdr") {
    const bool magic = size >= 3 && std::memcmp(data, "QDR", 3) == 0;
    if (answer != (magic ? 0 : 1)) std::abort();
  }
  return 0;
}
