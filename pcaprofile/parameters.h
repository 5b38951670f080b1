/*
 * parameters.h - the structuring-element list of pcaprofile from its radius
 * text "start;end;step" and its number of openings/closings, and the three
 * fields read together, as the run and the Python block functions take them.
 */
#ifndef PCAPROFILE_PARAMETERS_H
#define PCAPROFILE_PARAMETERS_H

#include <cstddef>

#include "pcaprofile/pcaprofile_fields.h"
#include "quindor_export.h"

// param3 is split in place.  Prints the "Inicio" line for a range that runs
// up or down.  On return *num_open_clos (0..30) elements, each 1..30, are in
// selectedSE.
extern "C" QUINDOR_EXPORT void parseaParametro(char *param3, char *param2, int *num_open_clos,
                                               int *selectedSE);

namespace pcaprofile {

// What the plug-in makes of its three fields for a cube of `bands` bands:
// the component count, and the structuring elements from parseaParametro
// (which splits `radius` in place and may print its "Inicio" line).
struct ProfileSettings {
  int pcas = 1;
  int num_open_clos = 0;
  int selected_se[kLargestElement] = {};
};
ProfileSettings read_profile_fields(const char *components, char *openings, char *radius,
                                    size_t bands);

}  // namespace pcaprofile

#endif
