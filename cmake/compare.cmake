# Comparisons: tensor-tensor and tensor-number kernels, their storage and
# tensor operations.
add_library(pexal_compare OBJECT
  src/engine/cpu/storage/compare.cpp
  src/tensor/core/compare.cpp
)
target_include_directories(pexal_compare PUBLIC ${PROJECT_SOURCE_DIR}/src)
list(APPEND PEXAL_ENGINE_PARTS pexal_compare)

pexal_test(test_compare
  SOURCES
    tests/cpp/test_compare_loops.cpp
    tests/cpp/test_compare_storage.cpp
    tests/cpp/test_compare_tensor.cpp
  LIBS pexal_base pexal_compare)

pexal_benchmark(bench_compare LIBS pexal_base pexal_compare)
