/*
 * quindor_export.h - marks a function or variable as part of a plug-in's
 * public names.  Everything else is compiled hidden, and each plug-in's
 * version script lists exactly what it exports.
 */
#ifndef QUINDOR_EXPORT_H
#define QUINDOR_EXPORT_H

#define QUINDOR_EXPORT __attribute__((visibility("default")))

#endif
