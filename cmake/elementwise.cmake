# Element-wise arithmetic (tensor-tensor, tensor-scalar), relu and logical operations.
pexal_part(pexal_elementwise
  SOURCES
    src/engine/cpu/storage/numeric.cpp
    src/engine/cpu/storage/functional.cpp
    src/engine/cpu/storage/boolean.cpp)

pexal_test(test_elementwise
  SOURCES
    tests/cpp/test_binary.cpp
    tests/cpp/test_scalar.cpp
    tests/cpp/test_relu.cpp
    tests/cpp/test_logical.cpp
    tests/cpp/test_large_results.cpp
  LIBS pexal_base pexal_elementwise)

pexal_benchmark(bench_elementwise LIBS pexal_base pexal_elementwise)
