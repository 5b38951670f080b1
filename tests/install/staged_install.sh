#!/usr/bin/env bash
# staged_install.sh SOURCE WORK PLUGIN_COUNT CC CXX
# Builds SOURCE for /usr in WORK/build (no tests, no benchmarks), installs it
# into WORK/stage with DESTDIR, and checks the stage as a package would be
# used.  Any failed check prints why and exits 1.
set -euo pipefail
source_dir=$1 work=$2 plugin_count=$3 cc=$4 cxx=$5
stage=$work/stage
fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$stage"
CC=$cc CXX=$cxx cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DQUINDOR_BUILD_TESTS=OFF -DQUINDOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" --parallel "$(nproc)" >/dev/null
DESTDIR=$stage cmake --install "$work/build" >/dev/null

# The plug-ins sit in the multiarch libdir and the installed program finds
# them there by itself.
libdir=$(ls -d "$stage"/usr/lib/*/quindor/plugins 2>/dev/null || ls -d "$stage"/usr/lib/quindor/plugins)
[ -d "$libdir" ] || fail "no plug-in folder under $stage/usr/lib"
listing=$(env -u QUINDOR_PLUGIN_PATH "$stage/usr/bin/quindor" plugins 2>&1) || fail "quindor plugins: $listing"
if grep -q "warning" <<<"$listing"; then fail "quindor plugins warns: $listing"; fi
found=$(ls "$libdir"/*.so | wc -l)
[ "$found" -eq "$plugin_count" ] || fail "$found plug-ins installed, $plugin_count built"
# One line "name: ..." per plug-in (format plug-ins by their format's name).
listed=$(grep -cE '^[a-z0-9_]+: ' <<<"$listing" || true)
[ "$listed" -eq "$plugin_count" ] || fail "$listed plug-ins listed, $plugin_count installed: $listing"

# The manual page and the bash completion lie where man and bash-completion
# look for them.
[ -f "$stage/usr/share/man/man1/quindor.1" ] || fail "no quindor(1) under $stage/usr/share/man/man1"
[ -f "$stage/usr/share/bash-completion/completions/quindor" ] ||
  fail "no bash completion under $stage/usr/share/bash-completion/completions"

# No installed RUNPATH or RPATH names the source or a build folder.
while IFS= read -r -d '' file; do
  if readelf -h "$file" >/dev/null 2>&1; then
    paths=$(readelf -d "$file" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
    case "$paths" in
      *"$work"*|*"$source_dir"*) fail "$file keeps a build path in its RUNPATH: $paths" ;;
    esac
  fi
done < <(find "$stage" -type f -print0)

# The Python package, from the stage's Python folder, finds the staged
# plug-ins by itself and runs one.
python_dir=$(ls -d "$stage"/usr/lib/python3*/dist-packages) || fail "no Python package under $stage/usr/lib"
python_out=$(env -u QUINDOR_PLUGIN_PATH PYTHONPATH="$python_dir" /usr/bin/python3 -c \
  'import numpy, quindor; print(quindor.plugin_directory); print(quindor.denoise(numpy.ones((4, 3, 2)), quiet=True).shape)' 2>&1) \
  || fail "the staged Python package: $python_out"
[ "$python_out" = "$libdir"$'\n'"(4, 3, 2)" ] || fail "the staged Python package: $python_out"

# A C program builds and runs against the staged library through pkg-config.
pc=$(ls "$stage"/usr/lib/*/pkgconfig/cubedata.pc 2>/dev/null || ls "$stage"/usr/lib/pkgconfig/cubedata.pc)
cat >"$work/use_cubedata.c" <<'C'
#include <cubedata.h>
#include <stdio.h>
int main(void) {
  image_struct *image = new_image();
  set_image_width(image, 3);
  set_image_height(image, 2);
  set_image_bands(image, 1);
  printf("%u\n", get_image_width(image) * get_image_height(image));
  free_image(image);
  return 0;
}
C
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs cubedata) || fail "pkg-config cubedata"
"$cc" "$work/use_cubedata.c" -o "$work/use_cubedata" $flags || fail "cannot build against cubedata.pc: $flags"
out=$(LD_LIBRARY_PATH=$(dirname "$(dirname "$pc")") "$work/use_cubedata") || fail "the program fails"
[ "$out" = 6 ] || fail "the program printed $out"
echo "staged install: $found plug-ins listed from $libdir; pkg-config flags: $flags"
