# The BLAS behind the GEMM adapter, as the target pexal_blas: the code that
# loads the library at the first product (blas_library.cpp) and the cblas
# header. Nothing links the library itself, since OpenBLAS starts its worker
# pool as it loads: the loader is told the library's absolute path instead
# (and, for the PyPI build, where it lies relative to the installed extension).
#
# Preferred: the OpenBLAS that PyPI ships as scipy-openblas32 (installed into
# the project's .venv by the set-up). Debian's OpenBLAS 0.3.21 does not know
# recent Xeon models and falls back to its generic Prescott kernels on them,
# about a sixth of the speed; the PyPI build is current and picks the AVX-512
# kernels. Its symbols carry a "scipy_" prefix (see blas_library.cpp).
# Fallback: Debian's libopenblas-pthread-dev through pkg-config.
set(PEXAL_BLAS "auto" CACHE STRING "BLAS to load: auto, scipy-openblas or system")

add_library(pexal_blas STATIC ${PROJECT_SOURCE_DIR}/src/engine/cpu/numeric/ops/blas_library.cpp)
target_include_directories(pexal_blas PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pexal_blas PUBLIC ${CMAKE_DL_LIBS})

# The interpreter asked for scipy_openblas32: the one the build names, else
# the project's .venv. scikit-build-core names the interpreter it runs on. In
# pip's isolated build that is the target environment's, and the temporary
# build environment, which pyproject.toml's build-system.requires fills, reaches
# it through PYTHONPATH, which cmake's execute_process inherits; the target
# environment's own packages are hidden from it there.
set(_pexal_blas_python "")
if(DEFINED Python_EXECUTABLE)
  set(_pexal_blas_python ${Python_EXECUTABLE})
elseif(EXISTS ${PROJECT_SOURCE_DIR}/.venv/bin/python)
  set(_pexal_blas_python ${PROJECT_SOURCE_DIR}/.venv/bin/python)
endif()

set(_pexal_scipy_found FALSE)
if(NOT PEXAL_BLAS STREQUAL "system" AND _pexal_blas_python)
  execute_process(
    COMMAND ${_pexal_blas_python} -c
            "import scipy_openblas32 as s; print(s.get_lib_dir()); print(s.get_include_dir())"
    OUTPUT_VARIABLE _pexal_scipy_out ERROR_QUIET RESULT_VARIABLE _pexal_scipy_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_pexal_scipy_rc EQUAL 0)
    string(REPLACE "\n" ";" _pexal_scipy_dirs "${_pexal_scipy_out}")
    list(GET _pexal_scipy_dirs 0 PEXAL_SCIPY_OPENBLAS_LIBDIR)
    list(GET _pexal_scipy_dirs 1 PEXAL_SCIPY_OPENBLAS_INCLUDEDIR)
    if(EXISTS ${PEXAL_SCIPY_OPENBLAS_LIBDIR}/libscipy_openblas.so)
      set(_pexal_scipy_found TRUE)
    endif()
  endif()
endif()

if(_pexal_scipy_found)
  message(STATUS "pexal: BLAS is scipy-openblas32 from ${PEXAL_SCIPY_OPENBLAS_LIBDIR}")
  target_include_directories(pexal_blas PUBLIC ${PEXAL_SCIPY_OPENBLAS_INCLUDEDIR})
  # The installed extension lies in site-packages beside the scipy_openblas32
  # package; test and benchmark programs use the library where the build found it.
  target_compile_definitions(pexal_blas PRIVATE
    PEXAL_BLAS_LIBRARY="${PEXAL_SCIPY_OPENBLAS_LIBDIR}/libscipy_openblas.so"
    PEXAL_BLAS_LIBRARY_BESIDE="scipy_openblas32/lib/libscipy_openblas.so"
    PEXAL_BLAS_PREFIX="scipy_")
elseif(PEXAL_BLAS STREQUAL "scipy-openblas")
  message(FATAL_ERROR "pexal: scipy-openblas32 not found for ${_pexal_blas_python}")
else()
  message(STATUS "pexal: BLAS is the system OpenBLAS (pkg-config openblas)")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(OPENBLAS REQUIRED openblas)
  list(GET OPENBLAS_LINK_LIBRARIES 0 _pexal_openblas_library)
  target_include_directories(pexal_blas PUBLIC ${OPENBLAS_INCLUDE_DIRS})
  target_compile_definitions(pexal_blas PRIVATE PEXAL_BLAS_LIBRARY="${_pexal_openblas_library}")
endif()
