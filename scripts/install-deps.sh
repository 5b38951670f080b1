#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need;
# does nothing for what is already there.  Uses sudo when not root.
# (The BLAS is the serial OpenBLAS, which the build links by its own path
# whatever build the alternatives select; liblapacke-dev is here for
# lapack.h, the declarations of the LAPACK routines OpenBLAS carries.)
# (groff-base checks the manual pages quindor-plugins(7) and quindor(1) in the tests.)
#   scripts/install-deps.sh          build, tests, reliability runs
#   scripts/install-deps.sh --bench  also the Python stack bench/compare runs against
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  zlib1g-dev libglib2.0-dev libmatio-dev libgdal-dev gdal-bin
  liblapacke-dev libopenblas-serial-dev libsvm-dev libpng-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-numpy python3-scipy
  python3-dev pybind11-dev python3-pytest
  python3-dask python3-distributed python3-gdal
  python3-xarray python3-rioxarray python3-rasterio python3-tqdm
  valgrind clang libclang-rt-14-dev
  locales chromium
  groff-base
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(python3-skimage python3-pywt python3-sklearn)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
run() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  run apt-get update -qq
  DEBIAN_FRONTEND=noninteractive run apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The parsing and printing tests run under a locale with a decimal comma.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "generating the de_DE.UTF-8 locale"
  run localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
