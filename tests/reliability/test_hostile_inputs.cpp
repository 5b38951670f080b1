// Hostile inputs end to end: damaged and absurd QDR and ENVI files, label maps that
// are no label maps, missing maps, empty images and hostile parameter
// values, each through the quindor program and the plug-ins.  Every case
// must give its clear message and status, and a failed run must leave the
// files already on disk and the host's own records exactly as they were.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <map>
#include <tuple>

#include "host/plugin_call.h"
#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

const char kPrecious[] = "an earlier result that must survive a failed run";

// The files every end-to-end case may name, by their names in the folder.
// An ENVI header of a 2 x 2 cube of doubles, as text.
std::string envi_header(int bands, int data_type) {
  return "ENVI\nsamples = 2\nlines = 2\nbands = " + std::to_string(bands) +
         "\nheader offset = 0\nfile type = ENVI Standard\ndata type = " +
         std::to_string(data_type) + "\ninterleave = bsq\nbyte order = 0\n";
}

std::map<std::string, std::string> hostile_files() {
  const std::string map = qdr_file(2, 2, 1, {1, 1, 2, 1});
  const std::string envi_samples = double_bytes({1, 1, 2, 1});
  const std::string stream = map.substr(20);
  std::string flipped = map;
  for (size_t i = 22; i < flipped.size(); ++i) flipped[i] = char(flipped[i] ^ 0x24);
  return {
      {"map.qdr", map},
      {"gt.qdr", qdr_file(2, 2, 1, {1, 2, 0, 0})},
      {"empty.qdr", ""},
      {"magic_only.qdr", "QDR"},
      {"short_header.qdr", map.substr(0, 11)},
      {"truncated.qdr", map.substr(0, map.size() - 4)},
      {"flipped.qdr", flipped},
      {"oversized.qdr", qdr_header(65536, 65536, 2, 1, guint32(stream.size())) + stream},
      {"huge_length.qdr", qdr_header(2, 2, 1, 1, 0xffffffffu) + stream},
      {"pixels_no_bands.qdr", qdr_header(60000, 60000, 0, 1, guint32(stream.size())) + stream},
      {"bands_no_pixels.qdr", qdr_header(0, 0, 0x7f880000u, 1, guint32(stream.size())) + stream},
      {"huge_label.qdr", qdr_file(2, 2, 1, {1, 4294967295.0, 1, 1})},
      {"label_beyond_2_classes.qdr", qdr_file(2, 2, 1, {1, 3, 1, 1})},
      {"fraction_label.qdr", qdr_file(2, 2, 1, {1, 1.5, 1, 1})},
      {"negative_label.qdr", qdr_file(2, 2, 1, {1, -1, 1, 1})},
      {"nan_label.qdr", qdr_file(2, 2, 1, {1, std::nan(""), 1, 1})},
      {"two_bands.qdr", qdr_file(2, 2, 2, {1, 1, 1, 1, 1, 1, 1, 1})},
      {"nan_cube.qdr", qdr_file(2, 2, 2, {1, std::nan(""), 1, 1, 1, INFINITY, 1, -INFINITY})},
      {"zero_pixels.qdr", qdr_file(0, 3, 1, {})},
      {"zero_bands.qdr", qdr_file(2, 2, 0, {})},
      // Root-pointer segmentations of the 2 x 2 map: an entry beyond the
      // pixels, and two pixels pointing at each other with no root.
      {"segment_out_of_range.qdr", qdr_file(2, 2, 1, {0, 0, 9, 3})},
      {"segment_cycle.qdr", qdr_file(2, 2, 1, {1, 0, 2, 3})},
      // MAT variables of the kinds that are no image, as another tool wrote them.
      {"complex.mat", read_file(QUINDOR_MAT_FIXTURES "/complex.mat")},
      {"struct.mat", read_file(QUINDOR_MAT_FIXTURES "/struct.mat")},
      {"cell.mat", read_file(QUINDOR_MAT_FIXTURES "/cell.mat")},
      {"char.mat", read_file(QUINDOR_MAT_FIXTURES "/char.mat")},
      {"sparse.mat", read_file(QUINDOR_MAT_FIXTURES "/sparse.mat")},
      {"rank4.mat", read_file(QUINDOR_MAT_FIXTURES "/rank4.mat")},
      {"huge_declared.mat", read_file(QUINDOR_MAT_FIXTURES "/huge_declared.mat")},
      // ENVI files (a header beside the samples), read through gdal.
      {"envi_short.img", envi_samples.substr(0, 20)},
      {"envi_short.hdr", envi_header(1, 5)},
      {"envi_more.img", envi_samples},
      {"envi_more.hdr", envi_header(4, 5)},
      {"envi_alone.hdr", envi_header(1, 5)},
      {"envi_type.img", envi_samples},
      {"envi_type.hdr", envi_header(1, 99)},
  };
}

struct EndToEndCase {
  const char *plugin;
  const char *what;
  std::vector<std::string> args;  // after "run PLUGIN"
  int status;
  const char *err;  // expected in standard error; "" = standard error stays empty
  const char *out;  // expected in standard output; "" = standard output stays empty
};

// Left unformatted so that the rows read as a table.
// clang-format off
const EndToEndCase kEndToEnd[] = {
    // Damaged and absurd QDR files, as the image, the map or the ground truth.
    {"smoothing", "zero-length image", {"--image", "empty.qdr"}, 1, "empty.qdr is empty", ""},
    {"smoothing", "magic and nothing else", {"--image", "magic_only.qdr"}, 1, "Cabecera QDR incompleta.", ""},
    {"smoothing", "header cut short", {"--image", "short_header.qdr"}, 1, "Cabecera QDR incompleta.", ""},
    {"smoothing", "stream cut short", {"--image", "truncated.qdr"}, 1, "El fichero QDR está truncado.", ""},
    {"smoothing", "bit-flipped stream", {"--image", "flipped.qdr"}, 1, "Error al descomprimir.", ""},
    {"smoothing", "2^33 samples", {"--image", "oversized.qdr"}, 1, "La imagen QDR tiene demasiadas muestras.", ""},
    {"smoothing", "stream length beyond the file", {"--image", "huge_length.qdr"}, 1,
     "El fichero QDR está truncado.", ""},
    {"smoothing", "3.6e9 pixels of 0 bands in a 44-byte file", {"--image", "pixels_no_bands.qdr"}, 1,
     "Error al descomprimir.", ""},
    {"smoothing", "2^31 bands of 0 pixels in a 44-byte file", {"--image", "bands_no_pixels.qdr"}, 1,
     "Error al descomprimir.", ""},
    {"smoothing", "damaged classification map",
     {"--image", "map.qdr", "--classification", "flipped.qdr"}, 1,
     "cannot load flipped.qdr: decompressing the samples failed (\"Error al descomprimir.\")", ""},
    {"smoothing", "damaged ground truth",
     {"--image", "map.qdr", "--classification", "map.qdr", "--gt", "truncated.qdr"}, 1,
     "cannot load truncated.qdr: the file is truncated (\"El fichero QDR está truncado.\")", ""},
    // Maps that are no label maps, and labels out of range.
    {"smoothing", "fractional label", {"--image", "map.qdr", "--classification", "fraction_label.qdr"}, 1,
     "sample 1 (1.500000) is not a label", ""},
    {"smoothing", "negative label", {"--image", "map.qdr", "--classification", "negative_label.qdr"}, 1,
     "sample 1 (-1.000000) is not a label", ""},
    {"smoothing", "NaN label", {"--image", "map.qdr", "--classification", "nan_label.qdr"}, 1,
     "sample 1 (nan) is not a label", ""},
    {"smoothing", "map with two bands", {"--image", "map.qdr", "--classification", "two_bands.qdr"}, 1,
     "must have one band, not 2", ""},
    {"smoothing", "ground truth with two bands",
     {"--image", "map.qdr", "--classification", "map.qdr", "--gt", "two_bands.qdr"}, 1,
     "must have one band, not 2", ""},
    {"smoothing", "label 3 with a ground truth of 2 classes",
     {"--image", "map.qdr", "--classification", "label_beyond_2_classes.qdr", "--gt", "gt.qdr"}, 1,
     "smoothing reported a failure", "Smoothing: label 3 at pixel 1 is outside 0..2.\n"},
    // quindor hands the plug-ins the labels present numbered 1..K, so a label
    // of 2^32-1 no longer sets the class count (the plug-in's refusal of it is
    // tested on its exports).
    {"smoothing", "label 2^32-1 is renumbered", {"--image", "map.qdr", "--classification", "huge_label.qdr"},
     0, "", "Number of neighbors = 8\n"},
    {"smoothing", "no classification map", {"--image", "map.qdr"}, 1, "smoothing reported a failure",
     "Smoothing: missing image, ground truth or classification map.\n"},
    // Empty images: nothing to smooth is not an error.
    {"smoothing", "0-pixel image and map", {"--image", "zero_pixels.qdr", "--classification", "zero_pixels.qdr"},
     0, "", "Number of neighbors = 8\n"},
    {"smoothing", "0-band image", {"--image", "zero_bands.qdr", "--classification", "map.qdr"}, 0, "",
     "Number of neighbors = 8\n"},
    {"smoothing", "0-band map", {"--image", "map.qdr", "--classification", "zero_bands.qdr"}, 1,
     "must have one band, not 0", ""},
    // Parameter values: a full field without NUL, signs, blanks, letters.
    {"smoothing", "four digits and no NUL", {"--image", "map.qdr", "--classification", "map.qdr", "-p", "4", "-p", "1000"},
     0, "majority) \"1000\" is not a whole number from 50 to 100; the plug-in will use 50\n", "Number of neighbors = 4\n% for majority = 50%\n"},
    {"smoothing", "signs", {"--image", "map.qdr", "--classification", "map.qdr", "-p", "+4", "-p", "-75"}, 0,
     "majority) \"-75\" is not a whole number from 50 to 100; the plug-in will use 50\n",
     "Number of neighbors = 4\n% for majority = 50%\n"},
    {"smoothing", "negative neighbours", {"--image", "map.qdr", "--classification", "map.qdr", "-p", "-4"}, 0,
     "neighbours) \"-4\" is not 4 or 8; the plug-in will use 8\n",
     "Number of neighbors = 8\n"},
    {"smoothing", "blanks and letters", {"--image", "map.qdr", "--classification", "map.qdr", "-p", " 4", "-p", "75%x"},
     0, "majority) \"75%x\" is not a whole number from 50 to 100; the plug-in will use 75\n", "Number of neighbors = 4\n% for majority = 75%\n"},
    {"smoothing", "letters only", {"--image", "map.qdr", "--classification", "map.qdr", "-p", "abcd", "-p", "zz"}, 0,
     "neighbours) \"abcd\" is not 4 or 8; the plug-in will use 8\n", "Number of neighbors = 8\n% for majority = 50%\n"},
    {"smoothing", "huge number", {"--image", "map.qdr", "--classification", "map.qdr", "-p", "9999", "-p", "9999"}, 0,
     "neighbours) \"9999\" is not 4 or 8; the plug-in will use 8\n", "Number of neighbors = 8\n% for majority = 50%\n"},
    {"smoothing", "value wider than its field", {"--image", "map.qdr", "--classification", "map.qdr", "-p", "00004"},
     2, "longer than its 4-byte field", ""},
    // The threshold as the plug-in reads it: hexadecimal, here below 0.
    {"denoising", "hexadecimal threshold", {"--image", "two_bands.qdr", "-p", "1", "-p", "-0x8"}, 0,
     "threshold) \"-0x8\" is not a number from 0 up; the plug-in will use -8\n", "DENOISING"},
    // NaN and infinite samples, refused for every plug-in as classify refuses them.
    {"denoising", "NaN and infinite samples", {"--image", "nan_cube.qdr"}, 1,
     "nan_cube.qdr: 2 pixels (the first at x 1, y 0) hold 3 NaN or infinite samples", ""},
    {"watershed", "NaN and infinite samples", {"--image", "nan_cube.qdr"}, 1,
     "hold 3 NaN or infinite samples", ""},
    {"smoothing", "NaN and infinite samples in the image beside a map",
     {"--image", "nan_cube.qdr", "--classification", "map.qdr"}, 1, "hold 3 NaN or infinite samples", ""},
    // Segmentations that break the root-pointer rule are region labels to
    // quindor (the plug-ins' own refusals are tested on their exports); a
    // class beyond the ground truth's is still the plug-in's to refuse.
    {"shedvote", "segmentation entry outside the map",
     {"--image", "map.qdr", "--classification", "map.qdr", "--segmentation", "segment_out_of_range.qdr", "--gt", "gt.qdr"},
     0, "", "segmentation: region labels, 3 regions, converted to a row-major root map\n"},
    {"shedvote", "segmentation cycle without a root",
     {"--image", "map.qdr", "--classification", "map.qdr", "--segmentation", "segment_cycle.qdr", "--gt", "gt.qdr"},
     0, "", "segmentation: region labels"},
    {"rqsvote", "segmentation cycle without a root",
     {"--image", "map.qdr", "--classification", "map.qdr", "--segmentation", "segment_cycle.qdr", "--gt", "gt.qdr"},
     0, "", "converted to a column-major root map\n"},
    {"shedvote", "class beyond the ground truth's",
     {"--image", "map.qdr", "--classification", "label_beyond_2_classes.qdr", "--segmentation", "segment_cycle.qdr",
      "--gt", "gt.qdr"},
     1, "shedvote reported a failure", "MV: class label 3 at pixel 1 is above the 2 classes.\n"},
    {"shedvote", "no segmentation map", {"--image", "map.qdr", "--classification", "map.qdr", "--gt", "gt.qdr"}, 1,
     "shedvote reported a failure", "MV: the ground truth, the classification map or the segmentation map is missing.\n"},
    // MAT variables that are no image.
    {"smoothing", "complex MAT variable", {"--image", "complex.mat"}, 1, "Las variables complejas no se cargan como imagen.", ""},
    {"smoothing", "struct MAT variable", {"--image", "struct.mat"}, 1, "Las estructuras (struct) no se cargan como imagen.", ""},
    {"smoothing", "cell MAT variable", {"--image", "cell.mat"}, 1, "Los arrays de celdas (cell) no se cargan como imagen.", ""},
    {"smoothing", "char MAT variable", {"--image", "char.mat"}, 1, "Las variables de texto (char) no se cargan como imagen.", ""},
    {"smoothing", "sparse MAT variable", {"--image", "sparse.mat"}, 1, "Las matrices dispersas (sparse) no se cargan como imagen.", ""},
    {"smoothing", "rank-4 MAT variable", {"--image", "rank4.mat"}, 1, "El número de dimensiones debe ser 2 o 3.", ""},
    {"smoothing", "MAT variable beyond 32-bit element counts", {"--image", "huge_declared.mat"}, 1, "cannot load", ""},
    {"smoothing", "MAT variable that is not there", {"--image", "complex.mat:nothing"}, 1, "nothing", ""},
    // ENVI files that do not hold what their header says.
    {"smoothing", "ENVI data file cut short", {"--image", "envi_short.img"}, 1,
     "cannot load envi_short.img: The data file holds 20 bytes, its header needs 32.", ""},
    {"smoothing", "ENVI header promising more bands than the file holds", {"--image", "envi_more.img"}, 1,
     "cannot load envi_more.img: The data file holds 32 bytes, its header needs 128.", ""},
    {"smoothing", "ENVI header without a data file", {"--image", "envi_alone.hdr"}, 1,
     "No data file beside the header envi_alone.hdr", ""},
    {"smoothing", "ENVI data type that does not exist", {"--image", "envi_type.img"}, 1,
     "cannot load envi_type.img: Cannot open: The file does not have a value for the data_type", ""},
};
// clang-format on

}  // namespace

TEST(HostileInputs, EndToEndThroughQuindor) {
  TempDir dir;
  const std::map<std::string, std::string> files = hostile_files();
  for (const auto &[name, bytes] : files) write_file(dir.file(name), bytes);
  for (const EndToEndCase &c : kEndToEnd) {
    // Earlier results in both output places; a failed run must leave them.
    write_file(dir.file("out.qdr"), kPrecious);
    write_file(dir.file("saved.qdr"), kPrecious);
    // --verbose: the plug-ins' own lines are part of what is checked.
    std::vector<std::string> args = {"--plugins", plugin_dir(), "--verbose", "run", c.plugin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const char *more : {"--out-classification", "out.qdr", "--save", "saved.qdr"})
      args.push_back(more);
    const ProcessResult r = run_quindor(args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    // find("") would match anything: an empty expectation means empty.
    for (const auto &[expected, got, stream] : {std::tuple{c.err, &r.err, "stderr"},
                                                {c.out, &r.out, "stdout"}}) {
      if (*expected == '\0')
        EXPECT_EQ(*got, "") << c.what << ": " << stream << " should be empty";
      else
        EXPECT_NE(got->find(expected), std::string::npos) << c.what << ": " << stream << "\n" << *got;
    }
    if (c.status != 0) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": one line\n"
                                                                 << r.err;
      EXPECT_EQ(read_file(dir.file("out.qdr")), kPrecious) << c.what;
      EXPECT_EQ(read_file(dir.file("saved.qdr")), kPrecious) << c.what;
    } else {
      EXPECT_EQ(read_file(dir.file("out.qdr")).substr(0, 3), "QDR") << c.what;
    }
    for (const auto &[name, bytes] : files)
      EXPECT_EQ(read_file(dir.file(name)), bytes) << c.what << ": input " << name << " changed";
  }
}

// Every single-bit flip of a small file: the loader either refuses it with
// one of its messages and no samples, or loads a record whose size is the
// one the (flipped) header states.
TEST(HostileInputs, EverySingleBitFlipOfAQdrFile) {
  PluginLibrary lib("qdr");
  auto load = lib.fn<load_data_fn>("load_qdr_data");
  TempDir dir;
  const std::string good = qdr_file(3, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const std::vector<std::string> messages = {
      "Cabecera QDR incompleta.", "La imagen QDR tiene demasiadas muestras.",
      "El fichero QDR está truncado.", "Error al descomprimir."};
  int refused = 0;
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::string bytes = good;
    bytes[bit / 8] = char(bytes[bit / 8] ^ (1 << (bit % 8)));
    write_file(dir.file("f.qdr"), bytes);
    Image image(new_image());
    set_image_path(image.get(), dir.file("f.qdr").c_str());
    char error[CUBEDATA_ERROR_SIZE + 8];
    std::memset(error, 'x', sizeof error);
    const guint8 status = load(image.get(), error);
    if (status == 1) {
      ++refused;
      ASSERT_NE(std::memchr(error, '\0', CUBEDATA_ERROR_SIZE), nullptr) << "bit " << bit;
      EXPECT_NE(std::find(messages.begin(), messages.end(), std::string(error)), messages.end())
          << "bit " << bit << ": " << error;
      EXPECT_EQ(get_image_data(image.get()), nullptr) << "bit " << bit;
    } else {
      ASSERT_EQ(status, 0) << "bit " << bit;
      guint32 w, h, b;
      std::memcpy(&w, bytes.data() + 3, 4);
      std::memcpy(&h, bytes.data() + 7, 4);
      std::memcpy(&b, bytes.data() + 11, 4);
      EXPECT_EQ(get_image_width(image.get()), w);
      EXPECT_EQ(get_image_height(image.get()), h);
      EXPECT_EQ(get_image_bands(image.get()), b);
      EXPECT_EQ(uint64_t(w) * h * b, 12u) << "bit " << bit << ": the stream holds 12 samples";
    }
  }
  EXPECT_GT(refused, int(good.size()));  // most flips of size or stream are caught
}

// A run that fails leaves the host's records (its maps and their blocks)
// exactly as they were: the call path throws only after taking them back.
TEST(HostileInputs, FailedRunKeepsTheHostRecords) {
  TempDir dir(true);
  PluginRegistry registry(plugin_dir());
  const ProcessingPlugin &smoothing = registry.require_processing("smoothing");
  struct Case {
    const char *what;
    std::vector<guint32> labels;
    bool ground_truth;
    guint32 classes;
  } cases[] = {
      {"label beyond the classes", {1, 7, 1, 1}, true, 2},
      {"no ground truth", {1, 2, 1, 1}, false, 2},
      {"class count beyond int", {1, 2, 1, 1}, true, 4294967295u},
  };
  for (const Case &c : cases) {
    Workspace work;
    work.image = make_image(2, 2, 1, BV);
    work.classification = LabelMap(2, 2);
    std::copy(c.labels.begin(), c.labels.end(), work.classification.data);
    work.segmentation = LabelMap(2, 2);
    work.segmentation.data[3] = 3;
    if (c.ground_truth) work.ground_truth = synthetic_ground_truth(2, 2, c.classes);
    const guint32 *classification = work.classification.data,
                  *segmentation = work.segmentation.data;
    StdoutCapture capture;
    EXPECT_THROW(call_plugin(smoothing, work, {}), std::runtime_error) << c.what;
    capture.finish();
    EXPECT_EQ(work.classification.data, classification) << c.what;
    EXPECT_EQ(work.segmentation.data, segmentation) << c.what;
    EXPECT_EQ(std::vector<guint32>(work.classification.data, work.classification.data + 4),
              c.labels)
        << c.what;
    EXPECT_EQ(work.segmentation.data[3], 3u) << c.what;
    EXPECT_EQ(get_image_width(work.image.get()), 2u) << c.what;
  }
}

// A header may promise gigabytes in a file of a few bytes: 3.6e9 pixels of
// no band, or 2^31 bands of no pixel.  The loader must refuse it before
// reserving the record's display plane or band table, so it gives its
// message even in a process that cannot have 256 MB.
TEST(HostileInputs, RecordBuffersAreBoundedByTheFileSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot coexist with the sanitizer's shadow";
#else
  PluginLibrary lib("qdr");
  auto load = lib.fn<load_data_fn>("load_qdr_data");
  TempDir dir;
  const std::string stream = qdr_file(2, 1, 1, {1, 2}).substr(20);
  const std::pair<const char *, std::string> headers[] = {
      {"pixels without bands", qdr_header(60000, 60000, 0, 1, guint32(stream.size())) + stream},
      {"bands without pixels", qdr_header(0, 0, 0x7f880000u, 1, guint32(stream.size())) + stream},
      {"one row of 2^31 pixels", qdr_header(0x80000000u, 1, 1, 1, guint32(stream.size())) + stream},
  };
  for (const auto &[what, bytes] : headers) {
    write_file(dir.file("big.qdr"), bytes);
    auto load_with_little_memory = [&] {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = 256u << 20;
      setrlimit(RLIMIT_AS, &limit);
      Image image(new_image());
      set_image_path(image.get(), dir.file("big.qdr").c_str());
      char error[CUBEDATA_ERROR_SIZE] = "";
      const guint8 status = load(image.get(), error);
      std::fprintf(stderr, "%s", error);
      _exit(status == 1 && std::strcmp(error, "Error al descomprimir.") == 0 ? 0 : 1);
    };
    EXPECT_EXIT(load_with_little_memory(), ::testing::ExitedWithCode(0),
                "^Error al descomprimir\\.$")
        << what;
  }
#endif
}
