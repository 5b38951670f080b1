# The one BLAS and LAPACK of the project: the serial OpenBLAS build, for the
# pcaprofile plug-in, its tests and its benchmarks alike.
#
# Debian installs several builds side by side (serial, threaded, the
# reference BLAS) and picks one for libblas.so.3, liblapack.so.3 and
# libopenblas.so.0 through its alternatives, which a fresh machine leaves on
# the threaded build.  A plug-in runs inside the host and must start no
# threads, and the results must not depend on which build a machine selects,
# so nothing here resolves through those links:
#   - the serial library is linked by its full path, and every target that
#     uses it gets the serial folder in its RUNPATH, where the loader finds
#     libopenblas.so.0 before its cache (and so before the alternatives);
#   - LAPACK is called as the routine OpenBLAS itself carries (sgesdd_,
#     declared by lapack.h); LAPACKE is not linked, because Debian's
#     liblapacke pulls in libblas.so.3 and liblapack.so.3, which would map a
#     second BLAS chosen by the alternatives.
# tests/foundation/blas_linkage_test.cpp checks in /proc/self/maps that the
# serial build is the only BLAS each user maps.
#
# quindor_link_blas(TARGET): links TARGET with the serial OpenBLAS (headers
# included), with the RUNPATH entry that finds it, built and installed.
set(QUINDOR_OPENBLAS_SERIAL_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial)
find_library(QUINDOR_OPENBLAS_SERIAL_LIBRARY NAMES openblas
             PATHS ${QUINDOR_OPENBLAS_SERIAL_DIR} NO_DEFAULT_PATH REQUIRED)
find_path(QUINDOR_OPENBLAS_SERIAL_INCLUDE_DIR cblas.h
          PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial NO_DEFAULT_PATH REQUIRED)
find_path(QUINDOR_LAPACK_INCLUDE_DIR lapack.h REQUIRED)
# The file the loader maps, for the linkage test.
get_filename_component(QUINDOR_OPENBLAS_SERIAL_REAL ${QUINDOR_OPENBLAS_SERIAL_LIBRARY} REALPATH)

function(quindor_link_blas target)
  target_link_libraries(${target} PUBLIC ${QUINDOR_OPENBLAS_SERIAL_LIBRARY})
  target_include_directories(${target} SYSTEM PUBLIC ${QUINDOR_OPENBLAS_SERIAL_INCLUDE_DIR}
                             ${QUINDOR_LAPACK_INCLUDE_DIR})
  quindor_blas_runpath(${target})
endfunction()

# The RUNPATH entry alone, for a program or plug-in that links a static
# library which uses the BLAS.
function(quindor_blas_runpath target)
  set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH ${QUINDOR_OPENBLAS_SERIAL_DIR})
  set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH ${QUINDOR_OPENBLAS_SERIAL_DIR})
endfunction()
