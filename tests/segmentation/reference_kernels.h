/*
 * reference_kernels.h - plain, literal versions of the gradient and the
 * watershed, written step by step the way the algorithms are described
 * (one loop per pair and band, whole-image sweeps with double buffers), so
 * the plug-ins' faster kernels can be compared with them byte for byte.
 */
#ifndef QUINDOR_TESTS_REFERENCE_KERNELS_H
#define QUINDOR_TESTS_REFERENCE_KERNELS_H

#include <cstdint>
#include <vector>

namespace quindor::reference {

// The gradient of every pixel before the stretch (square root of the
// robust squared distance), row-major.
std::vector<double> rcmg_unscaled(const double *in, uint32_t width, uint32_t height,
                                  uint32_t bands);
// The full gradient: unscaled values stretched onto 0..255.
void rcmg(const double *in, uint8_t *result, uint32_t width, uint32_t height, uint32_t bands);

// The watershed labels; *sweeps receives the number of sweeps.
void ca_watershed(const uint8_t *input, int32_t *i_lab, int width, int height,
                  int64_t *sweeps = nullptr);

// Zero-bordered planes of a band-sequential cube, the gradient's input.
std::vector<double> pad_bands(const std::vector<double> &bv, uint32_t width, uint32_t height,
                              uint32_t bands);

}  // namespace quindor::reference

#endif
