/*
 * watershed.cpp - the Watershed plug-in: turns the open image into a
 * segmentation map.  The image is brought to band-after-band layout and
 * the range 0..1 (both stay so for the host), the bands are folded into one
 * 8-bit RCMG gradient (rcmg.cpp) as if each were framed by a border of
 * zeros (read where they lie, so no bordered copy of the cube is made, and
 * rescaled by that same pass as it first reads each row, so the cube is
 * streamed once fewer), which is saved as plugins/output/watershed.pgm and
 * segmented by the cellular-automaton watershed (ca_watershed.cpp); its labels
 * become the host's segmentation map.  The gradient and the watershed run
 * on the OpenMP threads, the file is written beside the watershed.  The
 * file is only a picture of the gradient: one that cannot be written gets a
 * line on standard error and changes nothing else of the run.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "watershed/ca_watershed.h"
#include "watershed/rcmg.h"
#include "plugin_frame/openmp_run.h"
#include "plugin_frame/plugin_frame.h"

namespace {

using quindor::frame::PluginInfo;
using quindor::frame::RunFrame;

constexpr const char kHelp[] =
    "Segmentation algorithm that incorporates an RCMG algorithm\n"
    "that reduces the bands of the hyperspectral image to a \n"
    "single band.\n";

const PluginInfo kInfo = {5,
                          "Watershed",
                          "1.0",
                          "Quindor developers",
                          kHelp,
                          nullptr,
                          0,
                          "####################################### \n",
                          "###           WATERSHED             ### \n"};

constexpr const char kGradientFile[] = "plugins/output/watershed.pgm";

void segment(RunFrame &frame, image_struct *image1, guint32 **segmentacion) {
  const quindor::frame::OpenMpRun openmp;
  if (image1 == nullptr || segmentacion == nullptr) {
    frame.fail("Watershed: there is no image or no segmentation map to hand back.\n");
    return;
  }
  const size_t width = get_image_width(image1), height = get_image_height(image1);
  const size_t bands = get_image_bands(image1);
  const size_t pixels = width * height;
  if (pixels > size_t(quindor::watershed::kMaxWatershedPixels)) {
    frame.fail("Watershed: the image has too many pixels for 32-bit labels.\n");
    return;
  }
  if (pixels > 0 && bands > 0 && get_image_data(image1) == nullptr) {
    frame.fail("Watershed: the image has no samples.\n");
    return;
  }

  // Everything is allocated before the image is touched, so a failure
  // leaves the host's image and map as they were.
  std::vector<gchar> error(255, '\0');
  std::vector<uint8_t> result(pixels, 0);
  guint32 *labels = quindor::frame::allocate_map(width, height);
  if (labels == nullptr) {
    frame.fail("Watershed: no memory for the segmentation map.\n");
    return;
  }

  if (get_image_data_type(image1) == PV && exchange_pv_bv(image1, error.data()) != 0) {
    std::free(labels);
    frame.fail("Watershed: the image could not be converted to band-view layout.\n");
    return;
  }
  // The rescale into 0..1 that image_scale_0_1 would make is done by the
  // gradient as it reads each row, so the cube is streamed once fewer; the
  // image is left rescaled all the same.
  gdouble high = 0.0, low = 0.0;
  image_max_min(image1, &high, &low);
  if (!quindor::watershed::rescale_and_compute_rcmg(get_image_data(image1), low, high,
                                                    result.data(), width, height, bands)) {
    std::free(labels);
    frame.fail("Watershed: no memory for the gradient.\n");
    return;
  }
  // The inspection image is written on a thread of its own while the
  // watershed runs, since writing it mostly waits for the disk (when no
  // thread can be had it is written first).  Whether it was written is the
  // host's to check; the map is handed back either way.
  guint8 unsaved = 1;
  auto save = [&] {
    unsaved = save_pgm_byte(kGradientFile, result.data(), guint32(width), guint32(height),
                            error.data(), "Quindor", "Comment");
  };
  std::thread writer;
  try {
    writer = std::thread(save);
  } catch (const std::exception &) {
    save();
  }
  const bool segmented =
      pixels == 0 || quindor::watershed::ca_watershed(result.data(),
                                                      reinterpret_cast<int32_t *>(labels),
                                                      int64_t(width), int64_t(height));
  if (writer.joinable()) writer.join();
  if (unsaved != 0)
    std::fprintf(stderr, "Watershed: %s was not written (%s)\n", kGradientFile, error.data());
  if (!segmented) {
    std::free(labels);
    frame.fail("Watershed: no memory for the watershed.\n");
    return;
  }
  quindor::frame::replace_map(segmentacion, labels);
}

}  // namespace

QUINDOR_PROCESSING_PLUGIN(kInfo, segment(frame, image1, segmentacion))
