# Matrix multiplication: the GEMM adapter over OpenBLAS, the batched product
# and the 16-bit products, and the storage entry point.
add_library(pexal_matmul OBJECT
  src/engine/cpu/numeric/ops/gemm.cpp
  src/engine/cpu/numeric/ops/matmul.cpp
  src/engine/cpu/storage/matmul.cpp
)
target_include_directories(pexal_matmul PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pexal_matmul PUBLIC pexal_blas)
list(APPEND PEXAL_ENGINE_PARTS pexal_matmul)

pexal_test(test_matmul
  SOURCES
    tests/cpp/test_matmul_gemm.cpp
    tests/cpp/test_matmul.cpp
    tests/cpp/test_blas_library.cpp
  LIBS pexal_base pexal_matmul pexal_blas)

pexal_benchmark(bench_matmul LIBS pexal_base pexal_matmul pexal_blas)
