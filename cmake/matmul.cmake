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

# A fork during the first load, under a model of older C libraries' fork-
# handler lock that the program itself exports (hence ENABLE_EXPORTS: the
# BLAS library, loaded later, must reach its __register_atfork).
pexal_test(test_blas_fork_lock
  SOURCES tests/cpp/test_blas_fork_lock.cpp
  LIBS pexal_base pexal_blas)
if(TARGET test_blas_fork_lock)
  set_target_properties(test_blas_fork_lock PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(test_blas_fork_lock PRIVATE ${CMAKE_DL_LIBS})
endif()

# Forks beside products that pack large operands, in a program whose link puts
# the library's gate ahead of the buffer pool (object libraries' objects would
# come first), so that their fork handlers run in the order that the
# extension's link does not give them.
pexal_test(test_blas_fork_order
  SOURCES
    tests/cpp/test_blas_fork_order.cpp
    src/engine/cpu/numeric/ops/blas_library.cpp
    src/base/buffer.cpp
    src/engine/cpu/numeric/ops/gemm.cpp
  LIBS pexal_blas)
if(TARGET test_blas_fork_order)
  target_compile_definitions(test_blas_fork_order PRIVATE $<TARGET_PROPERTY:pexal_blas,COMPILE_DEFINITIONS>)
endif()
