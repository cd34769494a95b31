# Comparisons: tensor-tensor and tensor-number kernels, their storage and
# tensor operations.
pexal_part(pexal_compare
  SOURCES
    src/engine/cpu/storage/compare.cpp
    src/tensor/core/compare.cpp)

pexal_test(test_compare
  SOURCES
    tests/cpp/test_compare_loops.cpp
    tests/cpp/test_compare_storage.cpp
    tests/cpp/test_compare_tensor.cpp
  LIBS pexal_base pexal_compare)

pexal_benchmark(bench_compare LIBS pexal_base pexal_compare)
