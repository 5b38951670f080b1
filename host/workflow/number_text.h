/*
 * number_text.h - numbers as text for files and plug-in parameters, always
 * with a '.' for the decimal point.  printf follows the process locale
 * (LC_NUMERIC), so under a comma-decimal locale it would write "0,912"
 * into a CSV file or a parameter field; std::to_chars never looks at the
 * locale and gives exactly what printf gives in the C locale.
 */
#ifndef QUINDOR_WORKFLOW_NUMBER_TEXT_H
#define QUINDOR_WORKFLOW_NUMBER_TEXT_H

#include <charconv>
#include <string>

namespace quindor {

// printf's "%.*f" (fixed) or "%.*e" (scientific) in the C locale.
inline std::string number_text(double value, int precision,
                               std::chars_format format = std::chars_format::fixed) {
  char text[400];  // the longest fixed double with some decimals
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value, format, precision);
  return r.ec == std::errc() ? std::string(text, r.ptr) : std::string();
}

}  // namespace quindor

#endif  // QUINDOR_WORKFLOW_NUMBER_TEXT_H
