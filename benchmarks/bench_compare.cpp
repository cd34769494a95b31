// Throughput of the comparison kernels on large operands: contiguous
// tensor-tensor and tensor-number comparisons per element type, and the
// broadcast and transposed walks.
#include <benchmark/benchmark.h>

#include <random>

#include "engine/cpu/numeric/ops/compare.h"
#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {
namespace {

// 2^24 = 16,777,216 elements, the same count as the 4096 × 4096 operands below, so every benchmark
// here reports the same items per iteration.
constexpr std::uint64_t kElements = std::uint64_t{1} << 24;  // 16M

// Values are uniform in [0, 1) narrowed to T, or a coin flip per element for bool; different seeds
// give two operands different values.
template <typename T>
CpuStorage random_storage(Shape shape, unsigned seed) {
  auto r = StridedArray<T>::row_major(std::move(shape));
  if (!r.ok()) std::abort();
  StridedArray<T> a = std::move(r).value();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (auto& x : a.buffer) {
    if constexpr (std::is_same_v<T, bool>) x = (rng() & 1) != 0;
    else x = ElementTraits<T>::narrow(unit(rng));
  }
  return CpuStorage(std::move(a));
}

// Each element reads input_bytes and writes one result byte, hence the +1: a float tensor-tensor
// call counts 2 × 4 + 1 = 9 bytes, about 151 MB per iteration for 16M elements.
void set_bytes(benchmark::State& state, std::uint64_t elements, std::size_t input_bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * elements));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * elements * (input_bytes + 1)));
}

template <typename T>
void BM_TensorLtTensor(benchmark::State& state) {
  const CpuStorage a = random_storage<T>({kElements}, 1), b = random_storage<T>({kElements}, 2);
  for (auto _ : state) {
    auto r = a.lt(b);
    benchmark::DoNotOptimize(r);
  }
  // Both operands are read, hence twice the element size.
  set_bytes(state, kElements, 2 * sizeof(T));
}

template <typename T>
void BM_TensorLtNumber(benchmark::State& state) {
  const CpuStorage a = random_storage<T>({kElements}, 1);
  for (auto _ : state) {
    // With values uniform in [0, 1), the threshold 0.5 makes about half the results true.
    auto r = a.scalar_lt(0.5f);
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, kElements, sizeof(T));
}

// The float32 loops alone, writing into one reused buffer: the difference to
// the two benchmarks above is what allocating and first touching the result
// costs.
void BM_F32LtTensorLoopOnly(benchmark::State& state) {
  const CpuStorage a = random_storage<float>({kElements}, 1), b = random_storage<float>({kElements}, 2);
  const std::uint64_t n = a.element_count();
  // Allocated and zero-filled once before timing, so its pages are already touched when the loop
  // runs.
  auto out = Buffer<std::uint8_t>::filled(n, 0);
  for (auto _ : state) {
    // Works on raw pointers to the first elements, so it relies on both operands being contiguous
    // with n elements each.
    compare::compare_runs<compare::Lt, float>(out->data(), a.array<float>().first(), b.array<float>().first(), n);
    // Makes the stores into out observable so the loop is not removed.
    benchmark::ClobberMemory();
  }
  set_bytes(state, kElements, 2 * sizeof(float));
}

void BM_F32LtNumberLoopOnly(benchmark::State& state) {
  const CpuStorage a = random_storage<float>({kElements}, 1);
  const std::uint64_t n = a.element_count();
  auto out = Buffer<std::uint8_t>::filled(n, 0);
  for (auto _ : state) {
    compare::compare_run_with<compare::Lt, float>(out->data(), a.array<float>().first(), 0.5f, n);
    benchmark::ClobberMemory();
  }
  set_bytes(state, kElements, sizeof(float));
}

// A [4096, 4096] operand against a row of 4096: a constant per element of the
// broadcast axis.
void BM_F32LtBroadcastRow(benchmark::State& state) {
  // The [4096] row lines up with a's last axis, so every row of a is compared against the same 16
  // KB row.
  const CpuStorage a = random_storage<float>({4096, 4096}, 1), b = random_storage<float>({4096}, 2);
  for (auto _ : state) {
    auto r = a.lt(b);
    benchmark::DoNotOptimize(r);
  }
  // Only a's bytes are counted: b's 4096 floats are a 16 KB row read over and over.
  set_bytes(state, kElements, sizeof(float));
}

// A transposed operand against a row-major one: strided rows.
void BM_F32LtTransposed(benchmark::State& state) {
  // After transpose(0, 1) consecutive elements of a logical row of a lie 4096 floats apart.
  const CpuStorage a = random_storage<float>({4096, 4096}, 1).transpose(0, 1).value();
  const CpuStorage b = random_storage<float>({4096, 4096}, 2);
  for (auto _ : state) {
    auto r = a.lt(b);
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, kElements, 2 * sizeof(float));
}

// Wall-clock time, reported in milliseconds per iteration.
BENCHMARK_TEMPLATE(BM_TensorLtTensor, float)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TensorLtTensor, F16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TensorLtTensor, BF16)->Unit(benchmark::kMillisecond)->UseRealTime();
// bool is measured only tensor against tensor; the number form is registered for the three
// floating types only.
BENCHMARK_TEMPLATE(BM_TensorLtTensor, bool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TensorLtNumber, float)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TensorLtNumber, F16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TensorLtNumber, BF16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F32LtTensorLoopOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F32LtNumberLoopOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F32LtBroadcastRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F32LtTransposed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pexal

BENCHMARK_MAIN();
