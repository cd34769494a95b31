# Element-wise arithmetic (tensor-tensor, tensor-scalar), relu and logical operations.
add_library(pexal_elementwise OBJECT
  src/engine/cpu/storage/numeric.cpp
  src/engine/cpu/storage/functional.cpp
  src/engine/cpu/storage/boolean.cpp
)
target_include_directories(pexal_elementwise PUBLIC ${PROJECT_SOURCE_DIR}/src)
list(APPEND PEXAL_ENGINE_PARTS pexal_elementwise)

pexal_test(test_elementwise
  SOURCES
    tests/cpp/test_binary.cpp
    tests/cpp/test_scalar.cpp
    tests/cpp/test_relu.cpp
    tests/cpp/test_logical.cpp
    tests/cpp/test_large_results.cpp
  LIBS pexal_base pexal_elementwise)

if(PEXAL_BENCHMARKS)
  find_package(benchmark REQUIRED)
  add_executable(bench_elementwise benchmarks/bench_elementwise.cpp)
  target_include_directories(bench_elementwise PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_elementwise PRIVATE pexal_base pexal_elementwise benchmark::benchmark Threads::Threads)
endif()
