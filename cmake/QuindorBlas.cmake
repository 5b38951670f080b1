# The one BLAS and LAPACK of the project: the serial OpenBLAS build, linked
# statically into the pcaprofile kernels, and so into the plug-in, its tests,
# its benchmarks and the Python block kernels alike.
#
# Debian installs several builds side by side (serial, threaded, the
# reference BLAS) and picks one for libblas.so.3, liblapack.so.3 and
# libopenblas.so.0 through its alternatives, which a fresh machine leaves on
# the threaded build.  A plug-in runs inside the host and must start no
# threads, and its results must not depend on what else the host process
# has loaded.  Linking the shared serial library is not enough for that: the
# loader binds a plug-in's libopenblas.so.0 to any library of that soname
# already in the process, and numpy brings the threaded build in under that
# very name, where the decomposition's bits then vary with its thread count.
# So:
#   - the serial archive is linked in, its symbols kept out of every dynamic
#     symbol table (--exclude-libs), so each user carries its own copy and
#     nothing the process loads before or after can take its place;
#   - LAPACK is called as the routine OpenBLAS itself carries (sgesdd_,
#     declared by lapack.h); LAPACKE is not linked, because Debian's
#     liblapacke pulls in libblas.so.3 and liblapack.so.3, which would map a
#     second BLAS chosen by the alternatives.
# tests/foundation/blas_linkage_test.cpp checks that no user maps a shared
# BLAS and that pcaprofile's bytes are the same beside a threaded one.
#
# quindor_link_blas(TARGET): links TARGET, and whatever links TARGET, with the
# serial OpenBLAS archive (headers included).
set(QUINDOR_OPENBLAS_SERIAL_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial)
find_library(QUINDOR_OPENBLAS_SERIAL_ARCHIVE NAMES libopenblas.a
             PATHS ${QUINDOR_OPENBLAS_SERIAL_DIR} NO_DEFAULT_PATH REQUIRED)
# The archive's own dependencies: its LAPACK is Fortran.
find_library(QUINDOR_GFORTRAN_LIBRARY NAMES libgfortran.so.5 gfortran REQUIRED)
find_package(Threads REQUIRED)
find_path(QUINDOR_OPENBLAS_SERIAL_INCLUDE_DIR cblas.h
          PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial NO_DEFAULT_PATH REQUIRED)
find_path(QUINDOR_LAPACK_INCLUDE_DIR lapack.h REQUIRED)
# The threaded build's library, which the linkage test loads beside the plug-in.
set(QUINDOR_OPENBLAS_THREADED_LIBRARY
    /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread/libopenblas.so.0)

function(quindor_link_blas target)
  target_link_libraries(${target} PUBLIC ${QUINDOR_OPENBLAS_SERIAL_ARCHIVE}
                        ${QUINDOR_GFORTRAN_LIBRARY} Threads::Threads m)
  target_link_options(${target} INTERFACE -Wl,--exclude-libs,libopenblas.a)
  target_include_directories(${target} SYSTEM PUBLIC ${QUINDOR_OPENBLAS_SERIAL_INCLUDE_DIR}
                             ${QUINDOR_LAPACK_INCLUDE_DIR})
endfunction()
