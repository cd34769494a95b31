# Matrix multiplication: the GEMM adapter over OpenBLAS, the batched product
# and the 16-bit products, and the storage entry point.
pexal_part(pexal_matmul
  SOURCES
    src/engine/cpu/numeric/ops/gemm.cpp
    src/engine/cpu/numeric/ops/matmul.cpp
    src/engine/cpu/storage/matmul.cpp
  LIBS pexal_blas)

pexal_test(test_matmul
  SOURCES
    tests/cpp/test_matmul_gemm.cpp
    tests/cpp/test_matmul.cpp
    tests/cpp/test_blas_library.cpp
  LIBS pexal_base pexal_matmul pexal_blas)

pexal_benchmark(bench_matmul LIBS pexal_base pexal_matmul pexal_blas)
