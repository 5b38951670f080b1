/*
 * parameters.h - the structuring-element list of pcaprofile from its radius
 * text "start;end;step" and its number of openings/closings.
 */
#ifndef PCAPROFILE_PARAMETERS_H
#define PCAPROFILE_PARAMETERS_H

#include "quindor_export.h"

// param3 is split in place.  Prints the "Inicio" line for a range that runs
// up or down.  On return *num_open_clos (0..30) elements, each 1..30, are in
// selectedSE.
extern "C" QUINDOR_EXPORT void parseaParametro(char *param3, char *param2, int *num_open_clos,
                                               int *selectedSE);

#endif
