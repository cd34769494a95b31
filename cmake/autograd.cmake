# Tensors and reverse-mode differentiation: the Tensor operations, the
# per-thread tape, the backward nodes and pass, and the gradient kernels.
pexal_part(pexal_autograd
  SOURCES
    src/tensor/core/tensor.cpp
    src/autograd/graph.cpp
    src/autograd/context.cpp
    src/autograd/nodes.cpp
    src/autograd/ops.cpp
    src/autograd/engine.cpp
    src/engine/cpu/storage/backward.cpp)

# The tests and the benchmark need the element-wise and matrix-product objects.
pexal_test(test_autograd
  SOURCES
    tests/cpp/test_autograd_kernels.cpp
    tests/cpp/test_autograd_tape.cpp
    tests/cpp/test_autograd_gradients.cpp
    tests/cpp/test_backward_pruning.cpp
  LIBS pexal_base pexal_elementwise pexal_matmul pexal_autograd pexal_blas)

pexal_benchmark(bench_autograd LIBS pexal_base pexal_elementwise pexal_matmul pexal_autograd pexal_blas)
