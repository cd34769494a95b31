# The BLAS behind the GEMM adapter, as the target pexal_blas: the code that
# loads the library at the first product (blas_library.cpp), which declares
# the few cblas names it uses itself. Nothing links the library, since
# OpenBLAS starts its worker pool as it loads, and nothing of it is needed to
# build: the extension finds the library as it is imported, where Python
# finds the package that ships it, or by the name the system's loader knows.
# So the extension holds no path of the machine that built it, and a build
# needs nothing from pip's temporary build environment but the build tools.
#
# Preferred: the OpenBLAS that PyPI ships as scipy-openblas32 (installed into
# the project's .venv by the set-up). Debian's OpenBLAS 0.3.21 does not know
# recent Xeon models and falls back to its generic Prescott kernels on them,
# about a sixth of the speed; the PyPI build is current and picks the AVX-512
# kernels. Its symbols carry a "scipy_" prefix (see blas_library.cpp).
# Fallback: Debian's libopenblas-pthread-dev through pkg-config.
set(PEXAL_BLAS "auto" CACHE STRING "BLAS to load: auto, scipy-openblas or system")
if(NOT PEXAL_BLAS MATCHES "^(auto|scipy-openblas|system)$")
  message(FATAL_ERROR "PEXAL_BLAS must be auto, scipy-openblas or system, not '${PEXAL_BLAS}'")
endif()

add_library(pexal_blas STATIC ${PROJECT_SOURCE_DIR}/src/engine/cpu/numeric/ops/blas_library.cpp)
target_include_directories(pexal_blas PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pexal_blas PUBLIC ${CMAKE_DL_LIBS})

# Programs run from the build tree (tests, benchmarks) load the library where
# the build finds it, so only they make the build look for it, and for auto.
set(_pexal_build_tree_programs FALSE)
if(PEXAL_TESTS OR PEXAL_BENCHMARKS)
  set(_pexal_build_tree_programs TRUE)
endif()

# The scipy_openblas32 of the interpreter the build names, else of the
# project's .venv.
set(_pexal_scipy_library "")
if(NOT PEXAL_BLAS STREQUAL "system" AND (_pexal_build_tree_programs OR PEXAL_BLAS STREQUAL "auto"))
  set(_pexal_blas_python "")
  if(DEFINED Python_EXECUTABLE)
    set(_pexal_blas_python ${Python_EXECUTABLE})
  elseif(EXISTS ${PROJECT_SOURCE_DIR}/.venv/bin/python)
    set(_pexal_blas_python ${PROJECT_SOURCE_DIR}/.venv/bin/python)
  endif()
  if(_pexal_blas_python)
    execute_process(
      COMMAND ${_pexal_blas_python} -c "import scipy_openblas32 as s; print(s.get_lib_dir())"
      OUTPUT_VARIABLE _pexal_scipy_libdir ERROR_QUIET RESULT_VARIABLE _pexal_scipy_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_pexal_scipy_rc EQUAL 0 AND EXISTS ${_pexal_scipy_libdir}/libscipy_openblas.so)
      set(_pexal_scipy_library ${_pexal_scipy_libdir}/libscipy_openblas.so)
    endif()
  endif()
  if(NOT _pexal_scipy_library AND PEXAL_BLAS STREQUAL "scipy-openblas")
    message(FATAL_ERROR "pexal: the tests and benchmarks load scipy-openblas32, which ${_pexal_blas_python} "
                        "does not find; install it, or configure with -DPEXAL_TESTS=OFF -DPEXAL_BENCHMARKS=OFF")
  endif()
endif()

set(_pexal_build_tree_library "")
if(PEXAL_BLAS STREQUAL "scipy-openblas" OR _pexal_scipy_library)
  message(STATUS "pexal: BLAS is scipy-openblas32, found where Python finds the package")
  target_compile_definitions(pexal_blas PRIVATE
    PEXAL_BLAS_PACKAGE="scipy_openblas32"
    PEXAL_BLAS_DISTRIBUTION="scipy-openblas32"
    PEXAL_BLAS_PACKAGE_LIBRARY="lib/libscipy_openblas.so"
    PEXAL_BLAS_PREFIX="scipy_")
  set(_pexal_build_tree_library ${_pexal_scipy_library})
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(OPENBLAS REQUIRED openblas)
  list(GET OPENBLAS_LINK_LIBRARIES 0 _pexal_openblas_library)
  # The extension names the library by its soname, which the system's loader
  # resolves wherever the library is installed on the machine that runs it.
  # The file's own name (libopenblasp-r0.3.21.so, say) is not a name the
  # loader looks up, so configure stops when it cannot read the soname.
  get_filename_component(_pexal_openblas_real ${_pexal_openblas_library} REALPATH)
  set(_pexal_openblas_soname "")
  if(NOT CMAKE_OBJDUMP)
    set(_pexal_soname_problem "no objdump was found")
  else()
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${_pexal_openblas_real}
      OUTPUT_VARIABLE _pexal_objdump ERROR_QUIET RESULT_VARIABLE _pexal_objdump_rc)
    if(NOT _pexal_objdump_rc EQUAL 0)
      set(_pexal_soname_problem "${CMAKE_OBJDUMP} -p ${_pexal_openblas_real} failed (${_pexal_objdump_rc})")
    elseif(_pexal_objdump MATCHES "SONAME +([^\n ]+)")
      set(_pexal_openblas_soname ${CMAKE_MATCH_1})
    else()
      set(_pexal_soname_problem "${CMAKE_OBJDUMP} -p ${_pexal_openblas_real} shows no SONAME")
    endif()
  endif()
  if(NOT _pexal_openblas_soname)
    message(FATAL_ERROR "pexal: the system OpenBLAS is loaded by its soname, which configure reads with "
                        "binutils' objdump, but ${_pexal_soname_problem}. Install binutils and configure a new build "
                        "directory, or name an objdump with -DCMAKE_OBJDUMP=/path/to/objdump.")
  endif()
  # The adapter declares blasint as int (blas.h), so it would call an OpenBLAS
  # built with 64-bit integers with arguments of the wrong size. Such a build
  # says so in its openblas_config.h, which OpenBLAS installs beside its other
  # headers, where its .pc file's Cflags point; or its includedir, for a
  # system directory such as /usr/include, which pkg-config leaves out of
  # Cflags for an older CMake. Without the header the integer size is
  # unknown, and configure stops rather than build calls that may pass
  # arguments of the wrong size: every OpenBLAS install has it.
  pkg_get_variable(_pexal_openblas_includedir openblas includedir)
  set(_pexal_openblas_config "")
  foreach(_dir IN LISTS OPENBLAS_INCLUDE_DIRS _pexal_openblas_includedir)
    if(NOT _pexal_openblas_config AND EXISTS ${_dir}/openblas_config.h)
      get_filename_component(_pexal_openblas_config ${_dir}/openblas_config.h ABSOLUTE)
    endif()
  endforeach()
  if(NOT _pexal_openblas_config)
    message(FATAL_ERROR "pexal: the system OpenBLAS's openblas_config.h, which says whether it was built with "
                        "64-bit integers, is not in the include directories that pkg-config gives for openblas "
                        "(${OPENBLAS_INCLUDE_DIRS} ${_pexal_openblas_includedir}); pexal calls it with 32-bit "
                        "integers and cannot tell whether they fit.")
  endif()
  file(STRINGS ${_pexal_openblas_config} _pexal_openblas_64bit REGEX "^[ \t]*#[ \t]*define[ \t]+OPENBLAS_USE64BITINT")
  if(_pexal_openblas_64bit)
    message(FATAL_ERROR "pexal: the system OpenBLAS (${_pexal_openblas_real}) was built with 64-bit integers "
                        "(${_pexal_openblas_config} defines OPENBLAS_USE64BITINT); pexal calls it with 32-bit "
                        "integers. Install an OpenBLAS with 32-bit integers (Debian's libopenblas-pthread-dev), or "
                        "use -DPEXAL_BLAS=scipy-openblas.")
  endif()
  message(STATUS "pexal: BLAS is the system OpenBLAS (pkg-config openblas), loaded as ${_pexal_openblas_soname}")
  target_compile_definitions(pexal_blas PRIVATE PEXAL_BLAS_SONAME="${_pexal_openblas_soname}")
  set(_pexal_build_tree_library ${_pexal_openblas_library})
endif()

# Linked into every test and benchmark program by pexal_test and
# pexal_benchmark (as objects, so that its start-up code is kept).
if(_pexal_build_tree_programs)
  add_library(pexal_blas_build_tree OBJECT ${PROJECT_SOURCE_DIR}/src/engine/cpu/numeric/ops/blas_build_tree.cpp)
  target_include_directories(pexal_blas_build_tree PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(pexal_blas_build_tree PRIVATE PEXAL_BLAS_LIBRARY="${_pexal_build_tree_library}")
endif()
