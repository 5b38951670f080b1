/*
 * sanitizer_defaults.cpp - the sanitizer settings of the instrumented build,
 * compiled into every program of it (quindor, the tests, the tools) so that
 * they hold however the program is started.
 *
 * Some tests provoke allocation failures on purpose, so the allocator
 * returns NULL instead of aborting.  The OpenMP runtime allocates its state
 * once when it is loaded and never frees it; that is not ours to report.
 */
extern "C" {

__attribute__((visibility("default"), used)) const char *__asan_default_options() {
  return "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:"
         "allocator_may_return_null=1";
}

__attribute__((visibility("default"), used)) const char *__ubsan_default_options() {
  return "print_stacktrace=1";
}

__attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
  return "leak:libgomp.so\n";
}

}  // extern "C"
