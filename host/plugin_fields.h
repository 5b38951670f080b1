/*
 * plugin_fields.h - what the processing plug-ins accept in their parameter
 * fields, and what they make of any other text.  The plug-ins never refuse
 * a value: they bring it into range silently.  The host uses this table to
 * refuse out-of-range settings of its own options before any work, and to
 * warn, for `run -p`, what a plug-in will use instead of the value given.
 */
#ifndef QUINDOR_HOST_PLUGIN_FIELDS_H
#define QUINDOR_HOST_PLUGIN_FIELDS_H

#include <cstddef>
#include <string>

namespace quindor {

// The image a plug-in will run on; 0 where not known yet.
struct SceneSize {
  size_t width = 0, height = 0, bands = 0;
};

struct FieldReading {
  std::string name;     // "majority"; empty for a field this table does not know
  std::string allowed;  // "a whole number from 50 to 100"
  bool in_range = true;
  std::string uses;  // when !in_range: what the plug-in will use, as a phrase
};

// The reading of `text` in field `field` of plug-in `plugin` (its file name:
// "smoothing", "denoising", "pcaprofile"); blanks around it are ignored.
FieldReading read_plugin_field(const std::string &plugin, size_t field, const std::string &text,
                               const SceneSize &scene);

}  // namespace quindor

#endif
