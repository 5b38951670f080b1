/*
 * parameters.cpp - reading the radius range.  Without three numbers the
 * list is 1..n, n being the openings/closings count brought into 1..30; a
 * step of 0 across a range that does not collapse to one value would never
 * end, so it gets that default list too, as a wrong radius text does.
 * Clamping follows the choice of direction, so it may leave a range empty.
 */
#include "parameters.h"

#include "plugin_frame.h"

#include <climits>
#include <cstdio>
#include <cstring>

extern "C" void parseaParametro(char *param3, char *param2, int *num_open_clos, int *selectedSE) {
  *num_open_clos = param2 != nullptr ? quindor::frame::parse_int(param2) : 0;
  int range[3] = {0, 0, 0};
  int pieces = 0;
  if (param3 != nullptr) {
    char *rest = nullptr;
    for (char *piece = strtok_r(param3, ";", &rest); piece != nullptr && pieces < 3;
         piece = strtok_r(nullptr, ";", &rest))
      range[pieces++] = quindor::frame::parse_int(piece);
  }
  int start = range[0], end = range[1], step = range[2];
  if (step == INT_MIN) step = INT_MIN + 1;  // so that -step exists
  if (pieces < 3 || (step == 0 && start != end)) {
    if (*num_open_clos > 30) *num_open_clos = 30;
    if (*num_open_clos <= 0) *num_open_clos = 1;
    start = 1;
    end = *num_open_clos;
    step = 1;
  }
  int count = 0;
  if (start > end) {
    if (step > 0) step = -step;
    if (start > 30) start = 30;
    if (end <= 0) end = 1;
    std::printf("Inicio %d, fin %d, step %d\n", start, end, step);
    for (long long v = start; v >= end && count < 30; v += step) selectedSE[count++] = int(v);
  } else if (start < end) {
    if (step < 0) step = -step;
    if (start <= 0) start = 1;
    if (end > 30) end = 30;
    std::printf("Inicio %d, fin %d, step %d\n", start, end, step);
    for (long long v = start; v <= end && count < 30; v += step) selectedSE[count++] = int(v);
  } else {
    if (start > 30) start = end = 30;
    if (end <= 0) start = end = 1;
    selectedSE[count++] = start;
  }
  *num_open_clos = count;
}
