# The BLAS behind the GEMM adapter, as the interface target pexal_blas.
#
# Preferred: the OpenBLAS that PyPI ships as scipy-openblas32 (installed into
# the project's .venv by the set-up). Debian's OpenBLAS 0.3.21 does not know
# recent Xeon models and falls back to its generic Prescott kernels on them,
# about a sixth of the speed; the PyPI build is current and picks the AVX-512
# kernels. Its symbols carry a "scipy_" prefix (see blas.h). Fallback: Debian's
# libopenblas-pthread-dev through pkg-config.
set(PEXAL_BLAS "auto" CACHE STRING "BLAS to link: auto, scipy-openblas or system")

add_library(pexal_blas INTERFACE)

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
  target_include_directories(pexal_blas INTERFACE ${PEXAL_SCIPY_OPENBLAS_INCLUDEDIR})
  target_compile_definitions(pexal_blas INTERFACE PEXAL_SCIPY_OPENBLAS)
  target_link_libraries(pexal_blas INTERFACE ${PEXAL_SCIPY_OPENBLAS_LIBDIR}/libscipy_openblas.so)
  # Test and benchmark binaries find the library where it lies; the installed
  # extension finds it through its own RPATH (cmake/python.cmake).
  set(CMAKE_BUILD_RPATH ${PEXAL_SCIPY_OPENBLAS_LIBDIR})
elseif(PEXAL_BLAS STREQUAL "scipy-openblas")
  message(FATAL_ERROR "pexal: scipy-openblas32 not found for ${_pexal_blas_python}")
else()
  message(STATUS "pexal: BLAS is the system OpenBLAS (pkg-config openblas)")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
  target_link_libraries(pexal_blas INTERFACE PkgConfig::OPENBLAS)
endif()
