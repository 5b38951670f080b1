#!/usr/bin/env bash
# plugin_sdk.sh STAGE WORK CC
# What a plug-in author has after an install, tried from the staged /usr
# install that staged_install.sh leaves in STAGE: both installed examples
# built with their Makefile (pkg-config) and their CMakeLists.txt
# (find_package(Quindor)), a plug-in in plain C against quindor_plugin.h
# alone, all linked with -Wl,--no-undefined; then each set loaded through
# --plugins beside the built-in plug-ins and run on a small cube, from the
# command line and from Python.  Any failed check prints why and exits 1.
set -euo pipefail
stage=$1 work=$2 cc=$3
fail() { echo "FAILED: $*" >&2; exit 1; }
quindor() { env -u QUINDOR_PLUGIN_PATH "$stage/usr/bin/quindor" "$@"; }

rm -rf "$work" && mkdir -p "$work"
examples=$stage/usr/share/quindor/examples
[ -f "$examples/processing/brightness.c" ] && [ -f "$examples/format/tiny.c" ] ||
  fail "no examples under $examples"
pc_dir=$(dirname "$(ls "$stage"/usr/lib/*/pkgconfig/cubedata.pc 2>/dev/null || ls "$stage"/usr/lib/pkgconfig/cubedata.pc)")
export PKG_CONFIG_PATH=$pc_dir
[ -f "$stage/usr/share/man/man7/quindor-plugins.7" ] || fail "no quindor-plugins(7)"
# The page is a manual page that groff reads without a warning.
warnings=$(groff -man -Tutf8 -ww -z "$stage/usr/share/man/man7/quindor-plugins.7" 2>&1) ||
  fail "groff cannot read quindor-plugins.7: $warnings"
[ -z "$warnings" ] || fail "quindor-plugins.7: $warnings"
plugindir=$(pkg-config --variable=plugindir cubedata)
[ -d "$plugindir" ] || fail "pkg-config's plugindir $plugindir is no folder"

# Exactly the given names defined and exported, nothing else.
check_exports() {  # LIBRARY NAME...
  local library=$1; shift
  local got want
  got=$(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "$library exports [$got], not [$want]"
}
processing_exports=(ambito num_param parametros parametro_data tamano_total_param plugin_name
                    plugin_author plugin_version plugin_description run mensaje)

# 1. Each example both ways, into a folder of plug-ins per way.
for kind in processing format; do
  cp -r "$examples/$kind" "$work/make-$kind"
  # -Werror: the examples and the helper header compile without a warning.
  make -s -C "$work/make-$kind" CC="$cc" CFLAGS="-O2 -Werror" >"$work/make-$kind.log" 2>&1 ||
    fail "make in the $kind example: $(cat "$work/make-$kind.log")"
  make -s -C "$work/make-$kind" install DESTDIR= PLUGINDIR="$work/by-make" >/dev/null ||
    fail "make install in the $kind example"
  cp -r "$examples/$kind" "$work/cmake-$kind"
  { CC=$cc cmake -S "$work/cmake-$kind" -B "$work/cmake-$kind/build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$stage/usr" -DQUINDOR_PLUGIN_INSTALL_DIR="$work/by-cmake" &&
      cmake --build "$work/cmake-$kind/build" && cmake --install "$work/cmake-$kind/build"; } \
    >"$work/cmake-$kind.log" 2>&1 || fail "CMake in the $kind example: $(cat "$work/cmake-$kind.log")"
  grep -q -- "-Wl,--no-undefined" "$work/cmake-$kind/build/CMakeFiles/"*/link.txt ||
    fail "the CMake package links without -Wl,--no-undefined"
done
# The installed CMake package's default destination is the host's folder.
grep -q "QUINDOR_PLUGIN_INSTALL_DIR:PATH=$work/by-cmake" "$work/cmake-format/build/CMakeCache.txt" ||
  fail "QUINDOR_PLUGIN_INSTALL_DIR not taken"
for way in by-make by-cmake; do
  check_exports "$work/$way/brightness.so" "${processing_exports[@]}"
  check_exports "$work/$way/tiny.so" is_valid_tiny_file load_tiny_data save_tiny_data
done

# 2. A processing plug-in in plain C: quindor_plugin.h and cubedata.h only.
mkdir -p "$work/plain"
cat >"$work/plain/negate.c" <<'C'
/* Negates every sample (in BV) and hands back a segmentation map in which
 * every pixel is its own region (each holds its own index). */
#include <stdlib.h>
#include <string.h>
#include <quindor_plugin.h>

char *mensaje = NULL;
static const char *help = "Negate: every sample times -1.\n";
static gboolean append(gchar *to, const char *text) {
  memcpy(to + strlen(to), text, strlen(text) + 1);
  return TRUE;
}
guint32 ambito(void) { return 3; }
guint32 num_param(void) { return 1; }
guint32 parametros(guint8 param) { return param == 0 ? 4 : 0; }
guint8 parametro_data(guint8 param, guchar *data) {
  if (param != 0) return 1;
  memcpy(data, "-1\0\0", 4);
  return 0;
}
guint32 tamano_total_param(void) { return 4; }
gboolean plugin_name(gchar *texto) { return append(texto, "Negate"); }
gboolean plugin_author(gchar *texto) { return append(texto, "Plain C"); }
gboolean plugin_version(gchar *texto) { return append(texto, "0.1"); }
gboolean plugin_description(gchar *texto) { return append(texto, help); }

guint32 run(image_struct *image1, image_struct *image2, image_struct *ground_truth,
            guint32 **clasificacion, guint32 **segmentacion, guchar *param, int *fail) {
  char factor_text[5] = {0};
  size_t i, count, pixels;
  double factor;
  gdouble *samples;
  guint32 *map;
  (void)image2, (void)ground_truth, (void)clasificacion;
  *fail = 0;
  mensaje = calloc(QUINDOR_MENSAJE_SIZE, 1);
  if (mensaje == NULL) { *fail = 1; return 0; }
  imprimir_mensaje("### \n");
  imprimir_mensaje("###  NEGATE  ### \n");
  imprimir_mensaje("### \n");
  memcpy(factor_text, param, 4); /* a full field has no NUL */
  factor = atof(factor_text);
  if (exchange_pv_bv(image1, mensaje) != 0) { imprimir_mensaje(mensaje); *fail = 1; }
  pixels = (size_t)get_image_width(image1) * get_image_height(image1);
  count = pixels * get_image_bands(image1);
  samples = get_image_data(image1);
  for (i = 0; !*fail && i < count; ++i) samples[i] *= factor;
  map = *fail ? NULL : malloc((pixels ? pixels : 1) * sizeof(guint32));
  if (map != NULL) {
    for (i = 0; i < pixels; ++i) map[i] = (guint32)i;
    free(*segmentacion);
    *segmentacion = map;
  }
  snprintf(mensaje, QUINDOR_MENSAJE_SIZE, "negated %zu samples\n", count);
  imprimir_mensaje(mensaje);
  free(mensaje);
  mensaje = NULL;
  return 0;
}
C
printf '{ global: %s; local: *; };\n' "$(IFS=';'; echo "${processing_exports[*]}")" >"$work/plain/negate.map"
"$cc" -std=c99 -Wall -Wextra -Werror -fPIC -fvisibility=hidden -shared -o "$work/plain/negate.so" \
  "$work/plain/negate.c" $(pkg-config --cflags --libs cubedata) -Wl,-Bsymbolic -Wl,--no-undefined \
  -Wl,--version-script="$work/plain/negate.map" 2>"$work/plain.log" ||
  fail "the plain C plug-in: $(cat "$work/plain.log")"
check_exports "$work/plain/negate.so" "${processing_exports[@]}"

# A helper plug-in whose run fails: the helper turns its result into *fail
# after the banner, and the host writes nothing.
cat >"$work/plain/refuse.c" <<'C'
#include <quindor_plugin_helper.h>
static const quindor_plugin_info info = {1, "Refuse", "1.0", "Test", "Always fails.\n",
                                         NULL, 0, NULL, NULL};
static int refuse(quindor_run *r) {
  (void)r;
  imprimir_mensaje("Refuse: no.\n");
  return 1;
}
QUINDOR_PROCESSING_PLUGIN(info, refuse)
C
"$cc" -Wall -Wextra -Werror -fPIC -fvisibility=hidden -shared -o "$work/plain/refuse.so" \
  "$work/plain/refuse.c" $(pkg-config --cflags --libs cubedata) -Wl,-Bsymbolic -Wl,--no-undefined \
  -Wl,--version-script="$work/plain/negate.map" 2>"$work/refuse.log" ||
  fail "the failing plug-in: $(cat "$work/refuse.log")"

# 3. Each set through --plugins, beside the built-in plug-ins.
python_dir=$(ls -d "$stage"/usr/lib/python3*/dist-packages)
py() { env -u QUINDOR_PLUGIN_PATH PYTHONPATH="$python_dir" "$@" /usr/bin/python3 -c "$script"; }
for way in by-make by-cmake; do
  dir=$work/$way run_dir=$work/run-$way
  mkdir -p "$run_dir" && cd "$run_dir"
  listing=$(quindor --plugins "$dir:$work/plain" plugins 2>&1) || fail "$way: quindor plugins: $listing"
  for line in "brightness: Brightness 1.0 by Example Author (scope 2)" \
              "tiny: format plug-in" "negate: Negate 0.1 by Plain C (scope 3)" \
              "denoising: Denoising" "qdr: format plug-in"; do
    grep -qF "$line" <<<"$listing" || fail "$way: no \"$line\" in: $listing"
  done
  if grep -q "warning" <<<"$listing"; then fail "$way: quindor plugins warns: $listing"; fi

  # A 4 x 3 x 2 cube, PV, its pixel means 0, 0.1, ..., 1.1: saved as tiny and
  # QDR from Python, through the example format plug-in.
  script='
import numpy as np, quindor
cube = np.arange(24, dtype=float).reshape(3, 4, 2) / 10.0
cube[..., 1] = cube[..., 0]
cube[..., 0] = np.arange(12).reshape(3, 4) / 10.0 - 0.05
cube[..., 1] = np.arange(12).reshape(3, 4) / 10.0 + 0.05
quindor.save("cube.tiny", cube)
quindor.save("cube.qdr", cube)
back = quindor.load("cube.tiny")
assert back.shape == (3, 4, 2) and (back == cube).all(), back
print(sorted(quindor.plugins()))
r = quindor.run("brightness", cube, parameters=["0.45"], quiet=True)
want = np.where(np.arange(12).reshape(3, 4) / 10.0 >= 0.45, 2, 1)
assert (r["classification"] == want).all(), r["classification"]
r = quindor.run("Negate", cube, parameters=["-2"], quiet=True)
assert (r["cube"] == -2 * cube).all() and r["segmentation"].shape == (3, 4)
'
  out=$(py QUINDOR_PLUGIN_PATH="$dir:$work/plain" 2>&1) || fail "$way: from Python: $out"
  grep -q "'brightness'" <<<"$out" && grep -q "'denoising'" <<<"$out" ||
    fail "$way: Python lists $out"

  info=$(quindor --plugins "$dir" info cube.tiny 2>&1) || fail "$way: info: $info"
  grep -qx "format: tiny" <<<"$info" || fail "$way: info names another format: $info"
  grep -qx "columns: 4" <<<"$info" && grep -qx "bands: 2" <<<"$info" || fail "$way: info: $info"

  out=$(quindor --plugins "$dir" --verbose run brightness --image cube.qdr --out-classification map.tiny \
          -p 0.45 2>&1) || fail "$way: quindor run brightness: $out"
  grep -qxF "###           Brightness            ### " <<<"$out" || fail "$way: no banner: $out"
  grep -qF "7 of 12 pixels reach the threshold." <<<"$out" || fail "$way: run printed $out"
  # A value that fills its 4-byte field has no NUL in the block: "0001" is band 1.
  out=$(quindor --plugins "$dir" --verbose run brightness --image cube.qdr -p 0.45 -p 0001 2>&1) ||
    fail "$way: quindor run brightness -p 0001: $out"
  grep -qF "Threshold 0.45 on one band." <<<"$out" && grep -qF "8 of 12 pixels" <<<"$out" ||
    fail "$way: a full field read wrongly: $out"
  out=$(quindor --plugins "$dir:$work/plain" run negate --image cube.tiny --save negated.qdr \
          --out-segmentation regions.tiny 2>&1) || fail "$way: quindor run negate: $out"
  out=$(quindor --plugins "$dir" convert negated.qdr negated.tiny 2>&1) || fail "$way: convert: $out"
  status=0
  out=$(quindor --plugins "$dir:$work/plain" run refuse --image cube.tiny --save refused.tiny 2>&1) ||
    status=$?
  [ "$status" -eq 1 ] && grep -qF "Refuse: no." <<<"$out" &&
    grep -qF "refuse reported a failure" <<<"$out" || fail "$way: a failed run gave $status: $out"
  [ ! -e refused.tiny ] || fail "$way: a failed run wrote its output"
  script='
import numpy as np, quindor
m = quindor.load_map("map.tiny")
assert (m == np.where(np.arange(12).reshape(3, 4) / 10.0 >= 0.45, 2, 1)).all(), m
assert (quindor.load("negated.tiny") == -quindor.load("cube.qdr")).all()
assert quindor.load_map("regions.tiny").shape == (3, 4)
'
  out=$(py QUINDOR_PLUGIN_PATH="$dir" 2>&1) || fail "$way: the files written: $out"
  # A save that fails at the last step (the target is a folder, so the
  # rename fails, as root too) leaves the target alone and no temporary file.
  mkdir -p taken.tiny/inside
  if quindor --plugins "$dir" convert cube.qdr taken.tiny >/dev/null 2>&1; then
    fail "$way: a save over a folder succeeded"
  fi
  [ -d taken.tiny/inside ] || fail "$way: the failed save changed its target"
  leftover=$(ls -A | grep -F '.tmp-' || true)
  [ -z "$leftover" ] || fail "$way: a failed save left $leftover"
  cd "$work"
done
echo "plug-in SDK: examples built with make and CMake, a plain C plug-in, all run from $stage"
