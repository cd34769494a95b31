# The Python extension pexal_core: the binding layer, the class Tensor, the
# submodules and the NumPy import, over the whole engine.
if(NOT PEXAL_PYTHON)
  return()
endif()

find_package(Python 3.13 REQUIRED COMPONENTS Interpreter Development.Module)

Python_add_library(pexal_core MODULE WITH_SOABI
  src/python/args.cpp
  src/python/errors.cpp
  src/python/callout.cpp
  src/python/module_add.cpp
  src/python/numpy_api.cpp
  src/engine/cpu/storage/from_numpy.cpp
  src/tensor/api/attributes.cpp
  src/tensor/api/blas_location.cpp
  src/tensor/api/compare.cpp
  src/tensor/api/constructor.cpp
  src/tensor/api/export.cpp
  src/tensor/api/fork_hook.cpp
  src/tensor/api/methods.cpp
  src/tensor/api/number_list.cpp
  src/tensor/api/operators.cpp
  src/tensor/api/py_tensor.cpp
  src/tensor/api/scalar_or_tensor.cpp
  src/nn/init_submodule.cpp
  src/nn/functional/relu.cpp
  src/module.cpp
)
target_include_directories(pexal_core PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pexal_core PRIVATE pexal_engine)
# PyInit_pexal_core is the only symbol the library exports.
set(PEXAL_CORE_EXPORTS ${CMAKE_CURRENT_BINARY_DIR}/pexal_core.exports)
file(WRITE ${PEXAL_CORE_EXPORTS} "{ global: PyInit_pexal_core; local: *; };\n")
set_target_properties(pexal_core PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${PEXAL_CORE_EXPORTS})
target_link_options(pexal_core PRIVATE -Wl,--version-script=${PEXAL_CORE_EXPORTS} -Wl,--as-needed)

install(TARGETS pexal_core LIBRARY DESTINATION .)
