// The GEMM adapter against a plain strided triple loop in double: every stride
// pattern an operand can have, empty and degenerate dimensions, the cutting of
// dimensions into blocks, strides beyond the BLAS integer range, and the
// memory around C left untouched.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/cpu/numeric/ops/gemm.h"

namespace pexal {
namespace {

std::uint32_t bits_of(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// A pattern no product can produce, marking memory the GEMM must not write.
const float kSentinel = [] {
  const std::uint32_t u = 0x7FC0DEADu;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}();

// A rows×cols matrix placed in a buffer of its own, with room around it, so
// that any stride pattern (negative, zero or overlapping) stays inside.
struct PlacedMatrix {
  std::uint64_t rows = 0, cols = 0;
  std::int64_t row_stride = 0, col_stride = 0;
  std::int64_t origin = 0;  // buffer index of element (0, 0)
  std::vector<float> buffer;

  std::int64_t index(std::uint64_t i, std::uint64_t j) const {
    return origin + static_cast<std::int64_t>(i) * row_stride + static_cast<std::int64_t>(j) * col_stride;
  }
  float& at(std::uint64_t i, std::uint64_t j) { return buffer[static_cast<std::size_t>(index(i, j))]; }
  float at(std::uint64_t i, std::uint64_t j) const { return buffer[static_cast<std::size_t>(index(i, j))]; }
  ConstMatrixRef cref() const { return {buffer.data() + origin, row_stride, col_stride}; }
  MatrixRef ref() { return {buffer.data() + origin, row_stride, col_stride}; }
};

constexpr std::int64_t kMargin = 5;

PlacedMatrix place(std::uint64_t rows, std::uint64_t cols, std::int64_t row_stride, std::int64_t col_stride) {
  PlacedMatrix p{rows, cols, row_stride, col_stride, 0, {}};
  std::int64_t lo = 0, hi = 0;
  if (rows > 0 && cols > 0) {
    for (auto [len, stride] : {std::pair{rows, row_stride}, std::pair{cols, col_stride}}) {
      const std::int64_t extent = static_cast<std::int64_t>(len - 1) * stride;
      (extent < 0 ? lo : hi) += extent;
    }
  }
  p.origin = kMargin - lo;
  p.buffer.assign(static_cast<std::size_t>(hi - lo + 1 + 2 * kMargin), kSentinel);
  return p;
}

// Stride patterns of an operand. Overlapping ones (several elements at one
// address) are valid for the inputs only.
enum class Layout { RowMajor, ColMajor, PaddedRows, PaddedCols, NeitherUnit, NeitherUnitColumnwise, Reversed, Overlapping };
constexpr Layout kInputLayouts[] = {Layout::RowMajor,    Layout::ColMajor,   Layout::PaddedRows,
                                    Layout::PaddedCols,  Layout::NeitherUnit, Layout::NeitherUnitColumnwise,
                                    Layout::Reversed,    Layout::Overlapping};
constexpr Layout kOutputLayouts[] = {Layout::RowMajor,   Layout::ColMajor,    Layout::PaddedRows,
                                     Layout::PaddedCols, Layout::NeitherUnit, Layout::NeitherUnitColumnwise,
                                     Layout::Reversed};

std::pair<std::int64_t, std::int64_t> strides_for(Layout layout, std::uint64_t rows, std::uint64_t cols) {
  const auto r = static_cast<std::int64_t>(rows), c = static_cast<std::int64_t>(cols);
  switch (layout) {
    case Layout::RowMajor: return {c, 1};
    case Layout::ColMajor: return {1, r};
    case Layout::PaddedRows: return {c + 3, 1};
    case Layout::PaddedCols: return {1, r + 2};
    case Layout::NeitherUnit: return {2 * c + 1, 2};
    case Layout::NeitherUnitColumnwise: return {3, 3 * r + 1};
    case Layout::Reversed: return {-c, 1};
    case Layout::Overlapping: return {1, 1};
  }
  return {0, 0};
}

// The stride of an axis of length 0 or 1 never reaches a second element; the
// adapter must accept any value there, including ones cblas would reject.
std::int64_t odd_free_stride(std::mt19937_64& rng) {
  constexpr std::int64_t kOdd[] = {0, -7, 1, 2, std::int64_t{1} << 40, -(std::int64_t{1} << 35)};
  return kOdd[rng() % std::size(kOdd)];
}

PlacedMatrix random_layout(std::mt19937_64& rng, std::uint64_t rows, std::uint64_t cols, bool output) {
  const Layout layout =
      output ? kOutputLayouts[rng() % std::size(kOutputLayouts)] : kInputLayouts[rng() % std::size(kInputLayouts)];
  auto [rs, cs] = strides_for(layout, rows, cols);
  if (rows <= 1 && rng() % 2 == 0) rs = odd_free_stride(rng);
  if (cols <= 1 && rng() % 2 == 0) cs = odd_free_stride(rng);
  return place(rows, cols, rs, cs);
}

std::string describe(const PlacedMatrix& p) {
  return std::to_string(p.rows) + "x" + std::to_string(p.cols) + " strides (" + std::to_string(p.row_stride) + ", " +
         std::to_string(p.col_stride) + ")";
}

// Non-zero small integers: every sum is exact in binary32 in any order, so
// the product must match the double reference bit for bit.
void fill_integers(PlacedMatrix& p, std::mt19937_64& rng) {
  for (std::uint64_t i = 0; i < p.rows; ++i)
    for (std::uint64_t j = 0; j < p.cols; ++j) {
      const int v = static_cast<int>(rng() % 16) - 8;
      p.at(i, j) = static_cast<float>(v >= 0 ? v + 1 : v);
    }
}

// Checks C against the reference on its m×n elements and the sentinel
// everywhere else in its buffer.
void expect_product(const PlacedMatrix& a, const PlacedMatrix& b, const PlacedMatrix& c, const std::string& what) {
  const std::uint64_t m = a.rows, k = a.cols, n = b.cols;
  std::vector<bool> written(c.buffer.size(), false);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::uint64_t p = 0; p < k; ++p) sum += static_cast<double>(a.at(i, p)) * static_cast<double>(b.at(p, j));
      written[static_cast<std::size_t>(c.index(i, j))] = true;
      ASSERT_EQ(bits_of(c.at(i, j)), bits_of(static_cast<float>(sum)))
          << what << " at (" << i << ", " << j << "): " << c.at(i, j) << " vs " << sum;
    }
  for (std::size_t x = 0; x < c.buffer.size(); ++x) {
    if (!written[x]) {
      ASSERT_EQ(bits_of(c.buffer[x]), bits_of(kSentinel)) << what << ": wrote outside C at " << x;
    }
  }
}

std::uint64_t random_extent(std::mt19937_64& rng) {
  constexpr std::uint64_t kSmall[] = {0, 1, 1, 2, 3};
  return rng() % 3 == 0 ? kSmall[rng() % std::size(kSmall)] : 1 + rng() % 40;
}

// The public entry, then cblas forced for every size (the tiny matrices put
// its stride normalisation through every free-axis case), then small blocks
// that cut m, n and k (adding the later k blocks into C).
struct TuningCase {
  const char* name;
  detail::GemmTuning tuning;
};
const TuningCase kTunings[] = {
    {"Default", detail::kDefaultGemmTuning},  {"AlwaysBlas", {INT_MAX, 0}}, {"BlasBlocks1", {1, 0}},
    {"BlasBlocks3", {3, 0}},                  {"BlasBlocks7", {7, 0}},
    {"Blocks7", {7, detail::kDefaultGemmTuning.small_product_macs}},
};

void PrintTo(const TuningCase& c, std::ostream* os) { *os << c.name; }

class GemmRandomLayouts : public ::testing::TestWithParam<TuningCase> {};

TEST_P(GemmRandomLayouts, MatchesTripleLoopOnEveryStridePattern) {
  const detail::GemmTuning tuning = GetParam().tuning;
  std::mt19937_64 rng(1234 + tuning.max_block);
  for (int trial = 0; trial < 600; ++trial) {
    const std::uint64_t m = random_extent(rng), k = random_extent(rng), n = random_extent(rng);
    PlacedMatrix a = random_layout(rng, m, k, false);
    PlacedMatrix b = random_layout(rng, k, n, false);
    PlacedMatrix c = random_layout(rng, m, n, true);
    fill_integers(a, rng);
    fill_integers(b, rng);
    const std::vector<float> a_before = a.buffer, b_before = b.buffer;

    const Status s = detail::gemm_f32_tuned(m, k, n, a.cref(), b.cref(), c.ref(), tuning);
    ASSERT_TRUE(s.ok()) << s.error().message;
    const std::string what = "A " + describe(a) + ", B " + describe(b) + ", C " + describe(c);
    expect_product(a, b, c, what);
    ASSERT_EQ(std::memcmp(a.buffer.data(), a_before.data(), a.buffer.size() * sizeof(float)), 0) << what;
    ASSERT_EQ(std::memcmp(b.buffer.data(), b_before.data(), b.buffer.size() * sizeof(float)), 0) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GemmRandomLayouts, ::testing::ValuesIn(kTunings),
                         [](const auto& info) { return std::string(info.param.name); });

// Degenerate dimensions: m = 0 or n = 0 touch nothing; k = 0 writes +0.0 into
// a C full of NaN and negative zeros, whatever C's layout.
TEST(Gemm, EmptyDimensions) {
  struct Case {
    std::uint64_t m, k, n;
    Layout c_layout;
  };
  const Case cases[] = {{0, 3, 4, Layout::RowMajor}, {3, 4, 0, Layout::ColMajor}, {0, 0, 0, Layout::RowMajor},
                        {3, 0, 4, Layout::RowMajor}, {3, 0, 4, Layout::ColMajor}, {2, 0, 5, Layout::NeitherUnit},
                        {1, 0, 1, Layout::Reversed}};
  for (const Case& cs : cases) {
    PlacedMatrix a = place(cs.m, cs.k, static_cast<std::int64_t>(cs.k), 1);
    PlacedMatrix b = place(cs.k, cs.n, static_cast<std::int64_t>(cs.n), 1);
    auto [rs, cls] = strides_for(cs.c_layout, cs.m, cs.n);
    PlacedMatrix c = place(cs.m, cs.n, rs, cls);
    for (std::uint64_t i = 0; i < cs.m; ++i)
      for (std::uint64_t j = 0; j < cs.n; ++j) c.at(i, j) = (i + j) % 2 ? -0.0f : kSentinel;
    ASSERT_TRUE(gemm_f32(cs.m, cs.k, cs.n, a.cref(), b.cref(), c.ref()).ok());
    expect_product(a, b, c, std::to_string(cs.m) + "x" + std::to_string(cs.k) + "x" + std::to_string(cs.n));
  }
}

// Strides past INT_MAX cannot be handed to cblas as leading dimensions; such
// operands (and such an output) must be packed, not truncated. The buffers
// are reserved address space of which only the used pages are touched.
class HugeStrideBuffer {
 public:
  explicit HugeStrideBuffer(std::size_t count) : size_bytes_(count * sizeof(float)) {
    void* p = mmap(nullptr, size_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<float*>(p);
  }
  ~HugeStrideBuffer() {
    if (data_ != nullptr) munmap(data_, size_bytes_);
  }
  HugeStrideBuffer(const HugeStrideBuffer&) = delete;
  HugeStrideBuffer& operator=(const HugeStrideBuffer&) = delete;
  float* data() const { return data_; }

 private:
  std::size_t size_bytes_;
  float* data_;
};

TEST(Gemm, StridesBeyondTheBlasIntegerRange) {
  constexpr std::int64_t kHuge = std::int64_t{INT_MAX} + 9;
  const std::uint64_t m = 2, k = 3, n = 2;
  HugeStrideBuffer a_mem(static_cast<std::size_t>(kHuge) * m), b_mem(static_cast<std::size_t>(kHuge) * n),
      c_mem(static_cast<std::size_t>(kHuge) * m);
  ASSERT_NE(a_mem.data(), nullptr);
  ASSERT_NE(b_mem.data(), nullptr);
  ASSERT_NE(c_mem.data(), nullptr);
  // A: rows kHuge apart; B: columns kHuge apart; C: rows kHuge apart.
  auto a_at = [&](std::int64_t i, std::int64_t p) -> float& { return a_mem.data()[i * kHuge + p]; };
  auto b_at = [&](std::int64_t p, std::int64_t j) -> float& { return b_mem.data()[p + j * kHuge]; };
  auto c_at = [&](std::int64_t i, std::int64_t j) -> float& { return c_mem.data()[i * kHuge + j]; };
  for (std::int64_t i = 0; i < 2; ++i)
    for (std::int64_t p = 0; p < 3; ++p) a_at(i, p) = static_cast<float>(1 + i * 3 + p);
  for (std::int64_t p = 0; p < 3; ++p)
    for (std::int64_t j = 0; j < 2; ++j) b_at(p, j) = static_cast<float>(p - 2 * j);
  c_at(0, 2) = kSentinel;
  c_at(1, 2) = kSentinel;
  ASSERT_TRUE(gemm_f32(m, k, n, {a_mem.data(), kHuge, 1}, {b_mem.data(), 1, kHuge}, {c_mem.data(), kHuge, 1}).ok());
  for (std::int64_t i = 0; i < 2; ++i)
    for (std::int64_t j = 0; j < 2; ++j) {
      double sum = 0;
      for (std::int64_t p = 0; p < 3; ++p) sum += double(a_at(i, p)) * double(b_at(p, j));
      EXPECT_EQ(c_at(i, j), static_cast<float>(sum)) << i << ", " << j;
    }
  EXPECT_EQ(bits_of(c_at(0, 2)), bits_of(kSentinel));
  EXPECT_EQ(bits_of(c_at(1, 2)), bits_of(kSentinel));
}

}  // namespace
}  // namespace pexal
