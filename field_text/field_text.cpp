/*
 * field_text.cpp - the parameter fields' numbers, read once for the
 * plug-ins and the host.  Blanks and digits are the C locale's, tested by
 * hand, because <cctype> would ask the process locale.
 */
#include "field_text/field_text.h"

#include <locale.h>
#include <stdlib.h>

#include <climits>
#include <new>

namespace quindor {
namespace field_text {

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int parse_int(const char *text, const char **end) {
  if (end) *end = text;
  if (text == nullptr) return 0;
  const char *p = text;
  while (is_blank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!is_digit(*p)) return 0;
  long long value = 0;
  for (; is_digit(*p); ++p) {
    if (value <= (long long)INT_MAX + 1) value = value * 10 + (*p - '0');
  }
  if (end) *end = p;
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return int(value);
}

double parse_decimal(const char *text, const char **end) {
  if (end) *end = text;
  if (text == nullptr) return 0;
  // strtod's grammar and rounding, with the C locale's decimal point.
  const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
  if (c_locale == locale_t(0)) throw std::bad_alloc();
  char *stop = nullptr;
  const double value = strtod_l(text, &stop, c_locale);
  freelocale(c_locale);
  if (end) *end = stop;
  return value;
}

}  // namespace field_text
}  // namespace quindor
