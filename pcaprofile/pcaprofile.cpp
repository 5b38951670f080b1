/*
 * pcaprofile.cpp - the PCA-EMP plug-in: keeps the image's bands (shifted so
 * that the smallest sample is 0), takes the leading principal components
 * of the cube (principal_components.cpp), expands each into its extended
 * morphological profile (profile.cpp) and appends every profile plane,
 * shifted to minimum 0, as a new band.  The classification map is replaced
 * by an all-zero one.
 *
 * Every working buffer, the new map included, is allocated before the image
 * is touched, so a failed allocation leaves image and map as they were and
 * the host process goes on.
 */
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "morphtools.h"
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

// Each profile plane moved so that its smallest sample is exactly 0.
void shift_to_zero(float *planes, size_t count, size_t m) {
  for (size_t t = 0; t < count; ++t) {
    float *plane = planes + t * m;
    float lowest = plane[0];
    for (size_t p = 0; p < m; ++p)
      if (plane[p] < lowest) lowest = plane[p];
    for (size_t p = 0; p < m; ++p) plane[p] = plane[p] - lowest;
  }
}

void pca_emp(RunFrame &frame, image_struct *image1, guint32 **clasificacion) {
  if (image1 == nullptr) {
    frame.fail("PCA-EMP: no hay imagen.\n");
    return;
  }
  const size_t width = get_image_width(image1), height = get_image_height(image1);
  const size_t B = get_image_bands(image1);
  const size_t m = width * height;
  if (m == 0 || B == 0 || get_image_data(image1) == nullptr) {
    frame.fail("PCA-EMP: la imagen no tiene datos.\n");
    return;
  }
  // The BLAS and the morphology take their sizes as int.
  if (m > size_t(INT_MAX) || B > size_t(INT_MAX)) {
    frame.fail("PCA-EMP: la imagen es demasiado grande.\n");
    return;
  }

  int pcas = frame.field_int(0);
  if (pcas <= 0) pcas = 1;
  if (size_t(pcas) > B) pcas = int(B);

  Buffer<float> imagen_float = allocate<float>(m * B);
  Buffer<float> imagen_float_aux = allocate<float>(B * B);
  if (!imagen_float || !imagen_float_aux) {
    std::perror("No se pudo reservar memoria para almacenar las im\u00e1genes con Float");
    frame.fail("PCA-EMP: la imagen no se ha cambiado.\n");
    return;
  }

  int num_open_clos = 0;
  int selected_se[30] = {0};
  char empty[1] = {0};
  char *radius_text = frame.mutable_field(2);
  char *count_text = frame.mutable_field(1);
  parseaParametro(radius_text ? radius_text : empty, count_text ? count_text : empty,
                  &num_open_clos, selected_se);
  const size_t planes_per_component = 2 * size_t(num_open_clos) + 1;
  const size_t profile_planes = planes_per_component * size_t(pcas);
  if (B + profile_planes > UINT32_MAX) {
    frame.fail("PCA-EMP: demasiadas bandas para la imagen resultado.\n");
    return;
  }

  Buffer<double> copia_original = allocate<double>(m * B);
  if (!copia_original) {
    std::perror("No se pudo reservar memoria para almacenar las copia del original");
    frame.fail("PCA-EMP: la imagen no se ha cambiado.\n");
    return;
  }
  Buffer<float> s = allocate<float>(B, true), u = allocate<float>(B * B, true),
                vt = allocate<float>(B * B, true), c = allocate<float>(m * B, true),
                ones = allocate<float>(m), sums = allocate<float>(B);
  const int lwork = pcaprofile::decomposition_work_size(int(B));
  Buffer<float> work = allocate<float>(size_t(lwork));
  Buffer<int> iwork = allocate<int>(8 * B);
  Buffer<float> profile = allocate<float>(profile_planes * m);
  Buffer<float> scratch = allocate<float>(pcaprofile::profile_scratch_floats(
      int(width), int(height), num_open_clos, selected_se));
  guint32 *fresh_map = quindor::frame::allocate_map(width, height);
  if (!s || !u || !vt || !c || !ones || !sums || !work || !iwork || !profile || !scratch || fresh_map == nullptr) {
    std::perror("no memoria");
    std::free(fresh_map);
    frame.fail("PCA-EMP: la imagen no se ha cambiado.\n");
    return;
  }

  if (get_image_data_type(image1) == PV) {
    gchar error[300] = {0};
    exchange_pv_bv(image1, error);
    if (get_image_data_type(image1) == PV) {
      std::free(fresh_map);
      frame.fail("PCA-EMP: no se pudo pasar la imagen a BV; no se ha cambiado.\n");
      return;
    }
  }
  const gdouble *data = get_image_data(image1);
  gdouble max = 0.0, min = 0.0;
  image_max_min(image1, &max, &min);
  const size_t samples = m * B;
  std::memcpy(copia_original.get(), data, samples * sizeof(double));
  for (size_t i = 0; i < samples; ++i) imagen_float[i] = float(data[i] - min);

  std::printf("total %d SE\n", num_open_clos);
  for (int i = 0; i < num_open_clos; ++i) std::printf("SE(%d) radio %d\n", i, selected_se[i]);

  const int mi = int(m), n = int(B);
  std::printf("1. COVARIANZA Y CENTER BLAS (%dx%d)\n", mi, n);
  pcaprofile::covariance_center(imagen_float.get(), imagen_float_aux.get(), mi, n, ones.get(),
                                sums.get());
  std::printf("2. SVD lapack %dx%d\n", n, n);
  if (pcaprofile::decompose(imagen_float_aux.get(), n, s.get(), u.get(), vt.get(), work.get(),
                            lwork, iwork.get()) != 0)
    std::perror(" ERROR lapack dgesvd");
  imagen_float_aux.reset();
  pcaprofile::project(imagen_float.get(), mi, n, pcas, vt.get(), c.get());
  c.reset();
  s.reset();
  u.reset();
  vt.reset();
  ones.reset();
  sums.reset();
  work.reset();
  iwork.reset();

  std::puts("3. PROFILE");
  pcaprofile::extended_profile(imagen_float.get(), profile.get(), int(width), int(height), pcas,
                               num_open_clos, selected_se, scratch.get());
  imagen_float.reset();
  scratch.reset();
  shift_to_zero(profile.get(), profile_planes, m);

  gchar error[300] = {0};
  free_image_data(image1);
  set_image_bands(image1, guint32(B + profile_planes));
  if (new_image_data(image1, error) != 0 || get_image_data(image1) == nullptr) {
    std::perror("No se pudo reservar memoria para la imagen con el perfil");
    set_image_bands(image1, guint32(B));
    if (new_image_data(image1, error) == 0 && get_image_data(image1) != nullptr)
      std::memcpy(get_image_data(image1), copia_original.get(), samples * sizeof(double));
    std::free(fresh_map);
    frame.fail("PCA-EMP: la imagen conserva sus bandas.\n");
    std::fflush(stdout);
    return;
  }
  gdouble *out = get_image_data(image1);
  for (size_t i = 0; i < samples; ++i) out[i] = copia_original[i] - min;
  copia_original.reset();
  const size_t profile_samples = profile_planes * m;
  for (size_t q = 0; q < profile_samples; ++q) out[samples + q] = double(profile[q]);
  profile.reset();

  quindor::frame::replace_map(clasificacion, fresh_map);
  std::fflush(stdout);
}

}  // namespace

QUINDOR_PROCESSING_PLUGIN(kInfo, pca_emp(frame, image1, clasificacion))
