/*
 * pcaprofile.cpp - the PCA-EMP plug-in: keeps the image's bands (shifted so
 * that the smallest sample is 0), takes the leading principal components
 * of the cube (principal_components.cpp), expands each into its extended
 * morphological profile (profile.cpp) and appends every profile plane,
 * shifted to minimum 0, as a new band.  The classification map is replaced
 * by an all-zero one.
 *
 * Every working buffer, the new map included, is allocated before the image
 * is touched, and the components are decomposed before it is, so a failed
 * allocation or a failed decomposition (reported with *fail = 1) leaves image
 * and map as they were and the host process goes on.  The components come
 * straight from the image's samples, in either layout.  Band after band,
 * the image's array then grows in place to the new band count and the entry
 * bands are shifted where they lie; pixel after pixel, they are copied,
 * shifted, in band order, to outlive the array the new one replaces.  The
 * profile planes are shared out among the OpenMP team, each written straight
 * into its band.
 */
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <omp.h>

#include "morphtools.h"
#include "openmp_run.h"
#include "parameters.h"
#include "plugin_frame.h"
#include "principal_components.h"
#include "profile.h"

namespace {

using quindor::frame::ParamField;
using quindor::frame::PluginInfo;
using quindor::frame::RunFrame;

constexpr ParamField kParams[] = {{4, "7"}, {4, "7"}, {256, ""}};

constexpr const char kHelp[] =
    "This plugin reduce the dimensionality of the image \n"
    "and then generate an Extended Morphological Profile.\n"
    "\n"
    "Parameters:\n"
    "    \u00b7 Number of PCs: The number of PCs to extract. The \n"
    "                 value default is 7.   \n"
    "    \u00b7 Number of openings/closings: The number of morphological\n"
    "                 operations (opening/closing) to be \n"
    "                 performed on each PCA. The default\n"
    "                 value is 7.\n"
    "    \u00b7 Structural element radius: The Structural\n"
    "                 Element (SE) is a circle. This parameter\n"
    "                 indicates the radio of the SE for each\n"
    "                 opening/closing. Possible radius values\n"
    "                 range from 1 to 30. We must specify the \n"
    "                 start, the end and the step. For example:\n"
    "                       2;19;2\n"
    "                 In this case the radius will be:\n"
    "                       2, 4, 6, 8, 10, 12, 14, 16 and 18,\n"
    "                 whereby the number of opening and\n"
    "                 closing would become 9. If the radius is\n"
    "                 not specified or it is wrong, then the \n"
    "                 default value will be:\n"
    "                      1; opening/closing;1\n";

const PluginInfo kInfo = {2,
                          "PCA-EMP",
                          "1.0",
                          "Quindor developers",
                          kHelp,
                          kParams,
                          3,
                          "##################################### \n",
                          "###           PCAS-EMP            ### \n"};

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

template <class T>
Buffer<T> allocate(size_t count, bool zeroed = false) {
  const size_t n = count ? count : 1;
  void *p = zeroed ? std::calloc(n, sizeof(T))
                   : (n > SIZE_MAX / sizeof(T) ? nullptr : std::malloc(n * sizeof(T)));
  return Buffer<T>(static_cast<T *>(p));
}

// a * b, or SIZE_MAX when it does not fit (no allocation of that size succeeds).
size_t times(size_t a, size_t b) { return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b; }

void pca_emp(RunFrame &frame, image_struct *image1, guint32 **clasificacion) {
  const quindor::frame::OpenMpRun openmp;
  if (image1 == nullptr) {
    frame.fail("PCA-EMP: no hay imagen.\n");
    return;
  }
  const size_t width = get_image_width(image1), height = get_image_height(image1);
  const size_t bands = get_image_bands(image1);
  const size_t pixels = width * height;
  if (pixels == 0 || bands == 0 || get_image_data(image1) == nullptr) {
    frame.fail("PCA-EMP: la imagen no tiene datos.\n");
    return;
  }
  // The decomposition and the morphology take their sizes as int.
  if (pixels > size_t(INT_MAX) || bands > size_t(INT_MAX)) {
    frame.fail("PCA-EMP: la imagen es demasiado grande.\n");
    return;
  }

  int pcas = frame.field_int(0);
  if (pcas <= 0) pcas = 1;
  if (size_t(pcas) > bands) pcas = int(bands);

  int num_open_clos = 0;
  int selected_se[30] = {0};
  char empty[1] = {0};
  char *radius_text = frame.mutable_field(2);
  char *count_text = frame.mutable_field(1);
  parseaParametro(radius_text ? radius_text : empty, count_text ? count_text : empty,
                  &num_open_clos, selected_se);
  const size_t planes_per_component = 2 * size_t(num_open_clos) + 1;
  const size_t profile_planes = planes_per_component * size_t(pcas);
  if (bands + profile_planes > UINT32_MAX) {
    frame.fail("PCA-EMP: demasiadas bandas para la imagen resultado.\n");
    return;
  }

  // Everything the run needs, the new map included, is had before the image
  // is touched, so a failure leaves image and map as they were.
  const int threads = omp_get_max_threads();
  Buffer<float> scores = allocate<float>(times(pixels, size_t(pcas)));
  Buffer<float> scatter = allocate<float>(bands * bands);
  if (!scores || !scatter) {
    std::perror("No se pudo reservar memoria para almacenar las im\u00e1genes con Float");
    frame.fail("PCA-EMP: la imagen no se ha cambiado.\n");
    return;
  }
  // A one-band image reads the same in both layouts.
  const bool interleaved = get_image_data_type(image1) == PV && bands > 1;
  // Band after band, the entry bands stay where they are: the image's array
  // grows in place (new_image_data keeps the samples that fit) and they are
  // shifted there.  Pixel after pixel, they are copied, shifted and in
  // band order, while the image's array is replaced.
  Buffer<double> shifted_bands;
  if (interleaved) shifted_bands = allocate<double>(times(pixels, bands));
  if (interleaved && !shifted_bands) {
    std::perror("No se pudo reservar memoria para almacenar las copia del original");
    frame.fail("PCA-EMP: la imagen no se ha cambiado.\n");
    return;
  }
  // Each profile plane is made in the band it becomes (floats in its first
  // half, the complement in its second), so a thread needs only rows.
  const size_t thread_scratch =
      pcaprofile::morphology_scratch_floats(int(width), int(height), num_open_clos, selected_se);
  Buffer<float> means = allocate<float>(bands), s = allocate<float>(bands, true),
                u = allocate<float>(bands * bands, true), vt = allocate<float>(bands * bands, true);
  const int lwork = pcaprofile::decomposition_work_size(int(bands));
  Buffer<float> work = allocate<float>(size_t(lwork));
  Buffer<int> iwork = allocate<int>(8 * bands);
  Buffer<float> scratch = allocate<float>(times(thread_scratch, size_t(threads)));
  guint32 *fresh_map = quindor::frame::allocate_map(width, height);
  if (!means || !s || !u || !vt || !work || !iwork || !scratch || fresh_map == nullptr) {
    std::perror("no memoria");
    std::free(fresh_map);
    frame.fail("PCA-EMP: la imagen no se ha cambiado.\n");
    return;
  }

  const gdouble *data = get_image_data(image1);
  gdouble max = 0.0, min = 0.0;
  image_max_min(image1, &max, &min);
  const pcaprofile::CubeView cube = interleaved
                                        ? pcaprofile::pixel_interleaved(data, pixels, bands, min)
                                        : pcaprofile::band_sequential(data, pixels, bands, min);

  std::printf("total %d SE\n", num_open_clos);
  for (int i = 0; i < num_open_clos; ++i) std::printf("SE(%d) radio %d\n", i, selected_se[i]);

  const int band_count = int(bands);
  std::printf("1. COVARIANZA Y CENTER BLAS (%dx%d)\n", int(pixels), band_count);
  if (!pcaprofile::band_means(cube, means.get()) ||
      !pcaprofile::scatter_matrix(cube, means.get(), scatter.get())) {
    std::perror("no memoria");
    std::free(fresh_map);
    frame.fail("PCA-EMP: la imagen no se ha cambiado.\n");
    return;
  }
  std::printf("2. SVD lapack %dx%d\n", band_count, band_count);
  if (pcaprofile::decompose(scatter.get(), band_count, s.get(), u.get(), vt.get(), work.get(), lwork,
                            iwork.get()) != 0) {
    // No basis, so no components: nothing is appended from an unset one.
    std::perror(" ERROR lapack dgesvd");
    std::free(fresh_map);
    frame.fail("PCA-EMP: la descomposici\u00f3n ha fallado; la imagen no se ha cambiado.\n");
    std::fflush(stdout);
    return;
  }
  if (!pcaprofile::project_scores(cube, means.get(), vt.get(), size_t(pcas), scores.get())) {
    std::perror("no memoria");
    std::free(fresh_map);
    frame.fail("PCA-EMP: la imagen no se ha cambiado.\n");
    return;
  }
  scatter.reset();
  u.reset();
  vt.reset();
  work.reset();
  iwork.reset();

  double *stash = shifted_bands.get();
  if (interleaved) {
#pragma omp parallel for schedule(static)
    for (size_t b = 0; b < bands; ++b)
      for (size_t p = 0; p < pixels; ++p)
        stash[b * pixels + p] = data[b * cube.band_stride + p * cube.pixel_stride] - min;
  }

  std::puts("3. PROFILE");
  gchar error[300] = {0};
  set_image_bands(image1, guint32(bands + profile_planes));
  // new_image_data keeps the old array when it cannot have the new one.
  if (new_image_data(image1, error) != 0 || get_image_data(image1) == nullptr) {
    std::perror("No se pudo reservar memoria para la imagen con el perfil");
    set_image_bands(image1, guint32(bands));
    std::free(fresh_map);
    frame.fail("PCA-EMP: la imagen conserva sus bandas.\n");
    std::fflush(stdout);
    return;
  }
  set_image_data_type(image1, BV);
  gdouble *out = get_image_data(image1);
  const size_t samples = pixels * bands;
  if (interleaved) {
#pragma omp parallel for schedule(static)
    for (size_t i = 0; i < samples; ++i) out[i] = stash[i];
    shifted_bands.reset();
  } else {
#pragma omp parallel for schedule(static)
    for (size_t i = 0; i < samples; ++i) out[i] = out[i] - min;
  }

  const float *components = scores.get();
  float *scratch_base = scratch.get();
#pragma omp parallel for schedule(dynamic) num_threads(threads)
  for (size_t task = 0; task < profile_planes; ++task) {
    double *band = out + (bands + task) * pixels;
    float *plane = reinterpret_cast<float *>(band);
    pcaprofile::profile_plane(components + (task / planes_per_component) * pixels, int(width),
                              int(height), num_open_clos, selected_se,
                              int(task % planes_per_component), plane, plane + pixels,
                              scratch_base + size_t(omp_get_thread_num()) * thread_scratch);
    pcaprofile::shift_to_zero_in_place(band, pixels);
  }

  quindor::frame::replace_map(clasificacion, fresh_map);
  std::fflush(stdout);
}

}  // namespace

QUINDOR_PROCESSING_PLUGIN(kInfo, pca_emp(frame, image1, clasificacion))
