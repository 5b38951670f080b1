/*
 * denoising.cpp - the Denoising plug-in: every band of the current image
 * goes through the double-density wavelet transform with soft shrinkage
 * (double_density_dwt.cpp) as if padded with zeros to a multiple of
 * 2^stages and cropped back: the transform reads the padding as zeros and
 * writes only the image's own rows and columns, so no padded copy is made
 * (padding.cpp gives the padded sizes).  The image comes back
 * band-sequential with new samples, and the classification map is replaced
 * by an all-zero one, since its labels no longer describe these samples.
 *
 * Everything the run needs is allocated before the image or the map is
 * changed, so a run that cannot get its memory leaves both as they were.
 * The bands are shared out among the OpenMP threads; the runtime's settings
 * the transform makes are given back when the run returns.
 */
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "denoising/denoising_fields.h"
#include "denoising/double_density_dwt.h"
#include "denoising/padding.h"
#include "plugin_frame/openmp_run.h"
#include "plugin_frame/plugin_frame.h"

namespace {

using quindor::frame::ParamField;
using quindor::frame::PluginInfo;
using quindor::frame::RunFrame;
namespace dn = quindor::denoising;

constexpr ParamField kParams[] = {{dn::kStagesField.width, dn::kStagesField.default_text},
                                  {dn::kThresholdField.width, dn::kThresholdField.default_text}};

constexpr const char kHelp[] =
    "The propouse is removing the noise introduced by \n"
    "sensor or by atmospheric phenomena avoiding \n"
    "removing entire bands of data.\n"
    "\n"
    "Parameters:\n"
    "  \n"
    "    \u00b7 Number of stages: Number of times the wavelet is \n"
    "                   applied. This value is limited to\n"
    "                   log10(minDimension)/log10(2), \n"
    "                   where 'minDimension' is the\n"
    "                   minimum value between the\n"
    "                   height and the width of the image.\n"
    "                   The default value is 2.\n"
    "    \u00b7 Threshold: Value used in the soft-threshold\n"
    "                   function. The default value is 1.\n";

const PluginInfo kInfo = {2,
                          "Denoising",
                          "1.0",
                          "Quindor developers",
                          kHelp,
                          kParams,
                          2,
                          "####################################### \n",
                          "###           DENOISING             ### \n"};

// a * b, or false when it does not fit.
bool multiply(size_t a, size_t b, size_t *product) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  *product = a * b;
  return true;
}

void denoise(RunFrame &frame, image_struct *image, guint32 **clasificacion) {
  // begin_dwt sets nested and non-dynamic threading; the host's settings come back.
  const quindor::frame::OpenMpRun openmp;
  if (image == nullptr) {
    frame.fail("Denoising: there is no image to denoise.\n");
    return;
  }
  const int64_t columns = get_image_width(image), rows = get_image_height(image),
                bands = get_image_bands(image);
  const bool pixel_interleaved = get_image_data_type(image) == PV;
  const double *samples = get_image_data(image);
  if (samples == nullptr && columns > 0 && rows > 0 && bands > 0) {
    frame.fail("Denoising: the image has no samples.\n");
    return;
  }

  const dn::DenoiseSettings settings =
      dn::denoise_settings(frame.field_int(0), frame.field_decimal(1), columns, rows);
  const size_t pixels = size_t(columns) * size_t(rows);
  size_t cube = 0, cube_bytes = 0;
  double *result = nullptr;
  // A band-sequential image is denoised in place; a pixel-interleaved one
  // is reordered into a band-sequential copy first.
  const bool sized = multiply(pixels, size_t(bands), &cube) &&
                     multiply(cube, sizeof(double), &cube_bytes);
  if (sized && pixel_interleaved)
    result = static_cast<double *>(std::malloc(cube_bytes ? cube_bytes : 1));
  guint32 *map = quindor::frame::allocate_map(size_t(columns), size_t(rows));
  auto release = [&] {
    std::free(result);
    std::free(map);
  };
  if (!sized || (pixel_interleaved && result == nullptr) || map == nullptr) {
    release();
    frame.fail("Denoising: not enough memory for the padded image.\n");
    return;
  }
  dn::DwtWorkspace workspace;
  const dn::DwtStatus status =
      dn::begin_dwt(settings.padded_columns, settings.padded_rows, bands, settings.stages,
                    settings.threshold, &workspace);
  if (status != dn::DwtStatus::done) {
    release();
    frame.fail(status == dn::DwtStatus::no_memory
                   ? "Denoising: not enough memory for the wavelet transform.\n"
                   : "Denoising: the padded image does not fit the stages.\n");
    return;
  }

  // Bands are independent, so they are shared out among the threads.  The
  // transform pads a band with zeros as it reads it and crops its output as
  // it writes it, so no padded copy is needed; and since it writes a row
  // only once it has read every input row that the row depends on, it
  // works in place.  A pixel-interleaved image is reordered into `result`
  // first, denoised there, and then becomes the image's new sample array.
  double *target = pixel_interleaved ? result : get_image_data(image);
  if (pixel_interleaved) dn::pixel_to_band_order(samples, int64_t(pixels), bands, result);
  const size_t threads = workspace.slices ? workspace.slices : 1;
#pragma omp parallel for schedule(dynamic) num_threads(int(threads))
  for (int64_t kb = 0; kb < bands; ++kb) {
    double *band = target + size_t(kb) * pixels;
    dn::transform_band(workspace, size_t(omp_get_thread_num()), band, band, columns, rows);
  }
  dn::end_dwt(&workspace);

  if (pixel_interleaved) {
    char error[300] = {};
    // new_image_data replaces the samples only once it has the new array.
    if (new_image_data(image, error) != 0) {
      release();
      frame.fail("Denoising: not enough memory for the denoised image.\n");
      return;
    }
    set_image_data_type(image, BV);
    double *fresh = get_image_data(image);
#pragma omp parallel for schedule(static)
    for (size_t i = 0; i < cube; ++i) fresh[i] = result[i];
    std::free(result);
    result = nullptr;
  }
  quindor::frame::replace_map(clasificacion, map);
}

}  // namespace

QUINDOR_PROCESSING_PLUGIN(kInfo, denoise(frame, image1, clasificacion))
