// Loading the BLAS library: loading it and multiplying start no thread, a
// library that cannot be opened or that lacks the functions becomes a
// RuntimeError naming the cause, and the library the build chose computes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/cpu/numeric/ops/blas.h"

namespace pexal {
namespace {

// The path of a library every process has loaded and that is no BLAS.
std::string path_of_libm() {
  Dl_info info{};
  double (*cosine)(double) = std::cos;
  if (dladdr(reinterpret_cast<void*>(cosine), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

int thread_count() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// Runs in a process of its own, in which nothing has loaded the BLAS yet.
[[noreturn]] void load_multiply_and_count() {
  const int before = thread_count();
  const Result<const blas::Functions*> lib = blas::functions();
  if (!lib.ok()) {
    std::fprintf(stderr, "%s\n", lib.error().message.c_str());
    std::_Exit(2);
  }
  const int loaded = thread_count();
  // Large enough that OpenBLAS would share it among its workers.
  constexpr int n = 512;
  std::vector<float> a(n * n, 1.0f), b(n * n, 2.0f), c(n * n);
  (*lib)->set_num_threads(1);
  (*lib)->sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  const int multiplied = thread_count();
  std::fprintf(stderr, "threads: %d before, %d loaded, %d multiplied\n", before, loaded, multiplied);
  std::_Exit(before > 0 && loaded == before && multiplied == before && c[0] == 2.0f * n ? 0 : 1);
}

TEST(BlasLibraryDeathTest, LoadingAndMultiplyingStartNoThread) {
  // "threadsafe" runs the child as a fresh execution of this program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_multiply_and_count(), testing::ExitedWithCode(0), "threads: ");
}

TEST(BlasLibrary, MissingFileIsARuntimeErrorNamingIt) {
  const Result<blas::Functions> r = blas::detail::load("/nonexistent/pexal/libopenblas.so");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::RuntimeError);
  EXPECT_NE(r.error().message.find("cannot load the BLAS library"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("/nonexistent/pexal/libopenblas.so"), std::string::npos) << r.error().message;
}

TEST(BlasLibrary, LibraryWithoutTheFunctionsIsARuntimeErrorNamingOne) {
  const std::string libm = path_of_libm();
  ASSERT_FALSE(libm.empty());
  const Result<blas::Functions> r = blas::detail::load(libm.c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::RuntimeError);
  EXPECT_NE(r.error().message.find("has no function"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("cblas_sgemm"), std::string::npos) << r.error().message;
}

TEST(BlasLibrary, ChosenLibraryLoadsOnceAndMultiplies) {
  const Result<const blas::Functions*> first = blas::functions();
  ASSERT_TRUE(first.ok()) << first.error().message;
  const Result<const blas::Functions*> second = blas::functions();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  const blas::Functions& lib = **first;
  lib.set_num_threads(1);
  EXPECT_EQ(lib.num_threads(), 1);
  EXPECT_NE(std::string(lib.corename()), "");
  // [[1, 2], [3, 4]] · [[5, 6], [7, 8]]
  const float a[] = {1, 2, 3, 4}, b[] = {5, 6, 7, 8};
  float c[4] = {};
  lib.sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2);
  EXPECT_EQ(c[0], 19.0f);
  EXPECT_EQ(c[1], 22.0f);
  EXPECT_EQ(c[2], 43.0f);
  EXPECT_EQ(c[3], 50.0f);
}

}  // namespace
}  // namespace pexal
