// Costs of differentiation: recording one node on the tape, and a 3-layer
// float32 MLP (batch 128, width 256) forward alone versus forward + backward.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "autograd/engine.h"
#include "autograd/ops.h"
#include "tensor/core/tensor.h"

namespace pexal {
namespace {

// Prints the error and aborts the process on failure, so a failed setup step is never timed as a
// result.
template <typename T>
T must(Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "benchmark failed: %s\n", r.error().message.c_str());
    std::abort();
  }
  return std::move(r).value();
}

// Values are uniform in [-scale, scale]; each call advances the shared generator, so the order of
// calls fixes every value.
Storage random_storage(const Shape& shape, std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  auto a = must(StridedArray<float>::row_major(shape));
  for (float& x : a.buffer) x = dist(rng);
  return make_storage(CpuStorage(std::move(a)));
}

// A constant gets no tape node; otherwise a leaf is pushed on the calling thread's tape first and
// its id carried.
Tensor tensor(Storage s, bool requires_grad) {
  if (!requires_grad) return Tensor::constant(std::move(s));
  return Tensor{must(autograd::push_leaf()), std::move(s), true};
}

// Records nodes only, clearing the tape every 4096 of them (the clear's cost
// is part of the per-node figure).
template <typename Record>
void record_loop(benchmark::State& state, Record record) {
  // Starts from an empty tape, so x's leaf below is its first node.
  must(autograd::clear_tape());
  const Tensor x = tensor(make_storage(CpuStorage(must(StridedArray<float>::row_major({16})))), true);
  const Tensor w = Tensor::constant(x.storage);
  std::uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(record(x, w));
    if (++n % 4096 == 0) {
      must(autograd::clear_tape());
      (void)must(autograd::push_leaf());
    }
  }
  // One item per iteration, so the rate is nodes recorded per second.
  state.SetItemsProcessed(state.iterations());
  must(autograd::clear_tape());
}

void BM_RecordScalarNode(benchmark::State& state) {
  record_loop(state, [](const Tensor& x, const Tensor&) {
    return must(autograd::record_scalar(autograd::ScalarOp::Mul, {x.node_id, x.storage}, 2.0f));
  });
}
BENCHMARK(BM_RecordScalarNode);

// A product node sharing both storages, with a fresh leaf for the constant.
void BM_RecordProductNodeWithLeaf(benchmark::State& state) {
  record_loop(state, [](const Tensor& x, const Tensor& w) {
    return must(autograd::record_binary(autograd::BinaryOp::Mul, {x.node_id, x.storage}, {w.node_id, w.storage}));
  });
}
BENCHMARK(BM_RecordProductNodeWithLeaf);

// Seed 1 gives every instance the same data; with inputs in [-1, 1] and weights within ±0.0625, a
// first-layer pre-activation is at most 256 × 0.0625 + 0.1 = 16.1 in magnitude.
struct Mlp {
  static constexpr std::uint64_t kBatch = 128, kWidth = 256;
  Storage input;
  Storage weights[3], biases[3];

  Mlp() {
    std::mt19937 rng(1);
    input = random_storage({kBatch, kWidth}, rng, 1.0f);
    for (int l = 0; l < 3; ++l) {
      weights[l] = random_storage({kWidth, kWidth}, rng, 0.0625f);
      biases[l] = random_storage({kWidth}, rng, 0.1f);
    }
  }

  // With requires_grad each call pushes six new leaves, a weight and a bias per layer, so the tape
  // grows until it is cleared.
  Tensor forward(bool requires_grad) const {
    Tensor h = Tensor::constant(input);
    for (int l = 0; l < 3; ++l) {
      const Tensor w = tensor(weights[l], requires_grad);
      const Tensor b = tensor(biases[l], requires_grad);
      // [128, 256] times [256, 256] gives [128, 256], and the [256] bias is added to each of the
      // 128 rows.
      h = must(Tensor::add(must(Tensor::matmul(h, w)), b));
      if (l < 2) h = must(h.relu());
    }
    return h;
  }
};

void BM_MlpForward(benchmark::State& state) {
  const Mlp mlp;
  for (auto _ : state) benchmark::DoNotOptimize(mlp.forward(false));
}
BENCHMARK(BM_MlpForward)->Unit(benchmark::kMicrosecond);

void BM_MlpForwardRecorded(benchmark::State& state) {
  const Mlp mlp;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mlp.forward(true));
    // Clearing inside the timed loop stops the tape growing across iterations and counts the clear
    // in each figure.
    must(autograd::clear_tape());
  }
}
BENCHMARK(BM_MlpForwardRecorded)->Unit(benchmark::kMicrosecond);

void BM_MlpForwardBackward(benchmark::State& state) {
  const Mlp mlp;
  for (auto _ : state) {
    const Tensor y = mlp.forward(true);
    // A seed of ones of y's shape [128, 256] yields the gradients of the sum of all outputs.
    const Status s = autograd::run_backward(*y.node_id, make_storage(must(y.storage->ones_like())));
    // Reports a failed pass on this benchmark instead of aborting the whole run as must would.
    if (!s.ok()) state.SkipWithError(s.error().message.c_str());
    must(autograd::clear_tape());
  }
}
BENCHMARK(BM_MlpForwardBackward)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pexal

BENCHMARK_MAIN();
