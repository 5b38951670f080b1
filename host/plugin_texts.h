/*
 * plugin_texts.h - English for the failure texts that the format plug-ins
 * and the image library write into their error buffers.  Those texts are
 * Spanish, as the application has always shown them; the host quotes them
 * after one English sentence so that any user can read the report.
 */
#ifndef QUINDOR_HOST_PLUGIN_TEXTS_H
#define QUINDOR_HOST_PLUGIN_TEXTS_H

#include <string>

namespace quindor {

// The English sentence for a known text, or empty.
std::string english_for(const std::string &text);

// `the file is truncated ("El fichero QDR está truncado.")` for a known
// text; an unknown one (or one already in English) as it is.
std::string explained(const std::string &text);

}  // namespace quindor

#endif
