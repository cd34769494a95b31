// Throughput of the element-wise kernels in bytes moved (read plus written)
// per second, next to memcpy of the same array sizes, with the result
// allocation included as it is in every real call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <sys/mman.h>

#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {
namespace {

constexpr std::uint64_t k1M = std::uint64_t{1} << 20;
constexpr std::uint64_t k16M = std::uint64_t{1} << 24;

// Normal values in [0.5, 2): no subnormals, which would measure the
// processor's microcode assists instead of the kernels.
template <typename T>
CpuStorage random_storage(const Shape& shape, const Strides& strides) {
  auto made = StridedArray<T>::with_layout(shape, strides);
  CHECK(made.ok());
  StridedArray<T> a = std::move(made).value();
  std::uint32_t state = 12345;
  for (auto& x : a.buffer) {
    state = state * 1664525u + 1013904223u;  // a cheap generator: 16M elements per operand
    if constexpr (std::is_same_v<T, bool>) x = (state >> 31) != 0;
    else x = ElementTraits<T>::narrow(0.5f + static_cast<float>(state >> 8) * 0x1.8p-24f);
  }
  return CpuStorage(std::move(a));
}

template <typename T>
CpuStorage random_storage(const Shape& shape) {
  return random_storage<T>(shape, row_major_strides(shape));
}

void report(benchmark::State& state, std::uint64_t bytes_per_call, std::uint64_t elements_per_call) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_call));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * elements_per_call));
}

// memcpy of `bytes` into a buffer written before (the machine's copy rate),
// and into memory fresh from the system per call (huge-page advised, as the
// C allocator would give a result that pexal does not recycle): what every
// first touch of new memory costs here.
void register_memcpy(std::uint64_t bytes) {
  const std::string size = std::to_string(bytes >> 20) + "MiB";
  benchmark::RegisterBenchmark(("memcpy/warm/" + size).c_str(), [bytes](benchmark::State& state) {
    auto src = Buffer<std::uint8_t>::filled(bytes, 1);
    auto dst = Buffer<std::uint8_t>::filled(bytes, 0);
    CHECK(src.ok() && dst.ok());
    for (auto _ : state) {
      std::memcpy(dst->data(), src->data(), bytes);
      benchmark::ClobberMemory();
    }
    report(state, 2 * bytes, bytes);
  });
  benchmark::RegisterBenchmark(("memcpy/fresh/" + size).c_str(), [bytes](benchmark::State& state) {
    auto src = Buffer<std::uint8_t>::filled(bytes, 1);
    CHECK(src.ok());
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    for (auto _ : state) {
      void* dst = std::aligned_alloc(kHuge, rounded);
      CHECK(dst != nullptr);
      madvise(dst, rounded, MADV_HUGEPAGE);
      std::memcpy(dst, src->data(), bytes);
      benchmark::DoNotOptimize(dst);
      benchmark::ClobberMemory();
      std::free(dst);
    }
    report(state, 2 * bytes, bytes);
  });
}

// Operands are built when a benchmark first runs (so that a filtered run
// builds only what it measures) and live until the program ends.
using Maker = std::function<CpuStorage()>;
const CpuStorage& operand(const std::string& key, const Maker& make) {
  static std::map<std::string, std::unique_ptr<CpuStorage>> cache;
  auto& slot = cache[key];
  if (!slot) slot = std::make_unique<CpuStorage>(make());
  return *slot;
}

using Binary = Result<CpuStorage> (CpuStorage::*)(const CpuStorage&) const;

void register_binary(const std::string& name, Binary op, Maker make_a, Maker make_b, std::uint64_t bytes,
                     std::uint64_t elements) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
    const CpuStorage& a = operand(name + "/a", make_a);
    const CpuStorage& b = operand(name + "/b", make_b);
    for (auto _ : state) {
      auto r = (a.*op)(b);
      CHECK(r.ok());
      benchmark::DoNotOptimize(r);
    }
    report(state, bytes, elements);
  });
}

void register_unary(const std::string& name, std::function<Result<CpuStorage>(const CpuStorage&)> f, Maker make_a,
                    std::uint64_t bytes, std::uint64_t elements) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
    const CpuStorage& a = operand(name + "/a", make_a);
    for (auto _ : state) {
      auto r = f(a);
      CHECK(r.ok());
      benchmark::DoNotOptimize(r);
    }
    report(state, bytes, elements);
  });
}

template <typename T>
void register_type(const std::string& type) {
  const std::uint64_t w = sizeof(T);
  auto dense = [](Shape shape) -> Maker { return [shape] { return random_storage<T>(shape); }; };
  for (std::uint64_t n : {k1M, k16M}) {
    const std::string size = std::to_string(n / k1M) + "M";
    register_binary("add/" + type + "/" + size, &CpuStorage::add, dense({n}), dense({n}), 3 * w * n, n);
    register_binary("mul/" + type + "/" + size, &CpuStorage::mul, dense({n}), dense({n}), 3 * w * n, n);
  }
  // 4096 x 4096 = 16M elements.
  const std::uint64_t side = 4096, n = side * side;
  const Maker transposed = [side] { return random_storage<T>({side, side}, {1, static_cast<std::int64_t>(side)}); };
  register_binary("add/" + type + "/broadcast_4096x1+1x4096", &CpuStorage::add, dense({side, 1}), dense({1, side}),
                  w * (n + 2 * side), n);
  register_binary("add/" + type + "/row_major+transposed_4096x4096", &CpuStorage::add, dense({side, side}), transposed,
                  3 * w * n, n);
  register_binary("add/" + type + "/transposed+transposed_4096x4096", &CpuStorage::add, transposed, transposed,
                  3 * w * n, n);
  // The same walk on operands that stay in the second-level cache: the
  // walk's own cost, without the memory traffic.
  const std::uint64_t small = 512;
  const Maker small_transposed = [small] {
    return random_storage<T>({small, small}, {1, static_cast<std::int64_t>(small)});
  };
  register_binary("add/" + type + "/row_major+transposed_512x512", &CpuStorage::add, dense({small, small}),
                  small_transposed, 3 * w * small * small, small * small);
  register_binary("add/" + type + "/256K", &CpuStorage::add, dense({small * small}), dense({small * small}),
                  3 * w * small * small, small * small);
  register_unary("scalar_mul/" + type + "/16M", [](const CpuStorage& s) { return s.scalar_mul(1.5f); }, dense({k16M}),
                 2 * w * k16M, k16M);
  register_unary("relu/" + type + "/16M", [](const CpuStorage& s) { return s.relu(); }, dense({k16M}), 2 * w * k16M,
                 k16M);
}

void register_all() {
  for (std::uint64_t bytes : {2 * k1M, 4 * k1M, 32 * k1M, 64 * k1M}) register_memcpy(bytes);
  register_type<float>("f32");
  register_type<F16>("f16");
  register_type<BF16>("bf16");
  const Maker bools = [] { return random_storage<bool>({k16M}); };
  register_binary("logical_xor/bool/16M", &CpuStorage::logical_xor, bools, bools, 3 * k16M, k16M);
  register_unary("logical_not/bool/16M", [](const CpuStorage& s) { return s.logical_not(); }, bools, 2 * k16M, k16M);
}

}  // namespace
}  // namespace pexal

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pexal::register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
