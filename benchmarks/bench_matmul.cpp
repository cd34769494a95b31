// Throughput of the matrix product (GFLOP/s), next to cblas_sgemm called
// directly on the same contiguous data into a preallocated output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/cpu/numeric/ops/gemm.h"

#include "engine/cpu/numeric/ops/blas.h"
#include "engine/cpu/numeric/ops/matmul.h"
#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {
namespace {

// Seeded generator, values uniform in [-1, 1) narrowed to T; seeds 1 and 2 give the left and right
// operands different data.
template <typename T>
StridedArray<T> random_array(const Shape& shape, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto a = StridedArray<T>::row_major(shape);
  if (!a.ok()) std::abort();
  for (auto& x : a->buffer) x = ElementTraits<T>::narrow(uniform(rng));
  return std::move(a).value();
}

// kIsIterationInvariantRate multiplies by the iteration count and divides by elapsed time: at n =
// 1024 one iteration is 2.147 GFLOP, so 10 ms per iteration reads as about 215 GFLOP/s.
void set_flops(benchmark::State& state, double flops_per_iteration) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops_per_iteration * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The loaded library, for the direct calls (main checks that it loads).
const blas::Functions& lib() { return *blas::functions().value(); }

// n cubed multiply-adds at two flops each: 2 × 256³ = 33,554,432 for n = 256.
double square_flops(std::int64_t n) { return 2.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n); }

// cblas_sgemm on one thread, writing into an output allocated once.
void BM_DirectSgemm(benchmark::State& state) {
  // cblas takes int sizes and leading dimensions.
  const auto n = static_cast<int>(state.range(0));
  const auto un = static_cast<std::uint64_t>(n);
  const auto a = random_array<float>({un, un}, 1), b = random_array<float>({un, un}, 2);
  // Allocated once; with beta 0 each call overwrites c instead of adding to it.
  std::vector<float> c(un * un);
  for (auto _ : state) {
    // Row-major, no transposes, and leading dimension n for all three because the arrays are
    // contiguous n × n.
    lib().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.first(), n, b.first(), n, 0.0f, c.data(),
                n);
    benchmark::DoNotOptimize(c.data());
    // Treats c's writes as observable so the call cannot be dropped.
    benchmark::ClobberMemory();
  }
  set_flops(state, square_flops(n));
}

// The storage product: checks, a freshly allocated output, the GEMM.
template <typename T>
void BM_StorageMatmul(benchmark::State& state) {
  const auto un = static_cast<std::uint64_t>(state.range(0));
  const CpuStorage a(random_array<T>({un, un}, 1)), b(random_array<T>({un, un}, 2));
  for (auto _ : state) {
    auto r = a.matmul(b);
    // Reports a failed product on this benchmark instead of stopping the whole run.
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  set_flops(state, square_flops(state.range(0)));
}

// Left operand transposed: read through swapped strides, no copy.
void BM_TransposedLeft(benchmark::State& state) {
  const auto un = static_cast<std::uint64_t>(state.range(0));
  const CpuStorage stored(random_array<float>({un, un}, 1)), b(random_array<float>({un, un}, 2));
  const CpuStorage a = stored.transpose(0, 1).value();
  for (auto _ : state) {
    auto r = a.matmul(b);
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  set_flops(state, square_flops(state.range(0)));
}

// Left operand with neither stride 1 (every other column of a wider array):
// the adapter packs it into scratch before the GEMM.
void BM_NeitherStrideUnitLeft(benchmark::State& state) {
  const auto un = static_cast<std::uint64_t>(state.range(0));
  // The view takes every other column: strides {2n, 2} put element (i, j) at offset 2n·i + 2j, so
  // for n = 1024 element (1, 3) sits at 2048 + 6 = 2054.
  const auto wide = random_array<float>({un, 2 * un}, 1);
  const auto b = random_array<float>({un, un}, 2);
  // Borrows wide's data, which lives until the function returns.
  const StridedView<float> a{wide.first(), {un, un}, {static_cast<std::int64_t>(2 * un), 2}};
  for (auto _ : state) {
    // Calls the view-level product directly, bypassing CpuStorage, with b as a contiguous view.
    auto r = internal_linalg_matmul(a, view_of(b));
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  set_flops(state, square_flops(state.range(0)));
}

// 64 products of 64 × 64: 64 × 2 × 64³ = 33,554,432 flops per iteration, as much as one 256 × 256
// product.
constexpr std::uint64_t kBatch = 64, kSide = 64;

void BM_BatchedMatmul(benchmark::State& state) {
  // Three-dimensional operands, matched by the direct loop below that multiplies slice i of a by
  // slice i of b.
  const CpuStorage a(random_array<float>({kBatch, kSide, kSide}, 1)),
      b(random_array<float>({kBatch, kSide, kSide}, 2));
  for (auto _ : state) {
    auto r = a.matmul(b);
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  set_flops(state, static_cast<double>(kBatch) * square_flops(kSide));
}

void BM_DirectSgemmBatched(benchmark::State& state) {
  const auto a = random_array<float>({kBatch, kSide, kSide}, 1), b = random_array<float>({kBatch, kSide, kSide}, 2);
  std::vector<float> c(kBatch * kSide * kSide);
  const int n = static_cast<int>(kSide);
  for (auto _ : state) {
    // One sgemm call per slice; slice i starts at offset i × 4096 floats in each array.
    for (std::uint64_t i = 0; i < kBatch; ++i)
      lib().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.first() + i * kSide * kSide, n,
                  b.first() + i * kSide * kSide, n, 0.0f, c.data() + i * kSide * kSide, n);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  set_flops(state, static_cast<double>(kBatch) * square_flops(kSide));
}

// Many tiny matrices: the cost of one GEMM call dominates the arithmetic.
void BM_BatchedTiny(benchmark::State& state) {
  const auto side = static_cast<std::uint64_t>(state.range(0));
  // 16384 products: at side 2 that is 16384 × 16 = 262,144 flops per iteration.
  constexpr std::uint64_t kCount = 16384;
  const CpuStorage a(random_array<float>({kCount, side, side}, 1)), b(random_array<float>({kCount, side, side}, 2));
  for (auto _ : state) {
    auto r = a.matmul(b);
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  set_flops(state, static_cast<double>(kCount) * square_flops(state.range(0)));
}

// One small product through the plain loop (path 0) or forced through cblas
// (path 1): where the crossover lies decides the small-product threshold.
void BM_GemmSmallPath(benchmark::State& state) {
  const auto side = static_cast<std::uint64_t>(state.range(0));
  const bool blas = state.range(1) != 0;
  const auto a = random_array<float>({side, side}, 1), b = random_array<float>({side, side}, 2);
  std::vector<float> c(side * side);
  const auto s = static_cast<std::int64_t>(side);
  // Only the second tuning field differs between paths: side cubed (512 at side 8) for the plain
  // loop, 0 for cblas; max_block keeps its default.
  const detail::GemmTuning tuning{detail::kDefaultGemmTuning.max_block,
                                  blas ? 0 : side * side * side};
  for (auto _ : state) {
    // Each operand goes as its first element plus s and 1, the row and column steps of these
    // row-major arrays.
    auto r = detail::gemm_f32_tuned(side, side, side, {a.first(), s, 1}, {b.first(), s, 1}, {c.data(), s, 1}, tuning);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  set_flops(state, square_flops(state.range(0)));
}

// Sizes 256 to 2048, timed in wall-clock milliseconds.
void square_sizes(benchmark::internal::Benchmark* b) {
  for (int n : {256, 512, 1024, 2048}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_DirectSgemm)->Apply(square_sizes);
BENCHMARK(BM_StorageMatmul<float>)->Apply(square_sizes);
BENCHMARK(BM_TransposedLeft)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NeitherStrideUnitLeft)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorageMatmul<F16>)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorageMatmul<BF16>)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectSgemmBatched)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BatchedMatmul)->Unit(benchmark::kMicrosecond)->UseRealTime();
// 8 sides times 2 paths gives 16 runs, timed in nanoseconds because each product is tiny.
BENCHMARK(BM_GemmSmallPath)->ArgsProduct({{2, 4, 6, 8, 10, 12, 16, 24}, {0, 1}})->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BatchedTiny)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace pexal

int main(int argc, char** argv) {
  // Loaded before anything runs, because lib() dereferences functions().value() without a check.
  const auto blas = pexal::blas::functions();
  if (!blas.ok()) {
    std::fprintf(stderr, "%s\n", blas.error().message.c_str());
    return 1;
  }
  // The direct calls run on one thread like the library's own.
  (*blas)->set_num_threads(1);
  // These environment settings are copied into the report's context, shown as "(unset)" when
  // absent.
  const char* coretype = std::getenv("OPENBLAS_CORETYPE");
  const char* l2 = std::getenv("OPENBLAS_L2_SIZE");
  benchmark::AddCustomContext("openblas_kernel", pexal::gemm_kernel_name());
  benchmark::AddCustomContext("OPENBLAS_CORETYPE", coretype ? coretype : "(unset)");
  benchmark::AddCustomContext("OPENBLAS_L2_SIZE", l2 ? l2 : "(unset)");
  benchmark::Initialize(&argc, argv);
  // Unknown command-line flags end the program with status 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
