/*
 * field_text.h - the one reading of a parameter field's text as a number.
 * The processing plug-ins read their fields with it, and the host calls the
 * very same functions to say what a plug-in will make of a value (and to
 * check the values of its own options that fill those fields), so the host
 * can never announce one number while the plug-in uses another.
 *
 * Both readings are the C library's (atoi, and atof in the C locale), but
 * free of the process locale: a host that set a comma-decimal locale still
 * reads "2.5" as 2.5.  Pure functions, no state.
 */
#ifndef QUINDOR_FIELD_TEXT_H
#define QUINDOR_FIELD_TEXT_H

namespace quindor {
namespace field_text {

// A decimal integer: leading blanks, an optional sign, then the digits up
// to the first other character; no digits give 0.  Values beyond int
// saturate instead of overflowing.  *end (when given) is where the reading
// stopped: `text` itself when there were no digits.
int parse_int(const char *text, const char **end = nullptr);

// A decimal as strtod reads it in the C locale: blanks, sign, digits with
// a '.', exponent, hexadecimal ("0x10" is 16), inf, nan; no number gives 0
// and *end = text.  Throws std::bad_alloc when no C locale object can be
// had.
double parse_decimal(const char *text, const char **end = nullptr);

}  // namespace field_text
}  // namespace quindor

#endif
