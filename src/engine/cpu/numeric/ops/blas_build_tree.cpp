// Linked into the programs run from the build tree (the C++ tests and
// benchmarks), never into the extension: names the BLAS library where the
// build found it, the copy in the project's own .venv or the system's, before
// main runs. The extension finds its library as Python finds packages.
#include "engine/cpu/numeric/ops/blas.h"

#ifndef PEXAL_BLAS_LIBRARY
#error "PEXAL_BLAS_LIBRARY must name the BLAS library the build found"
#endif

namespace {

// locate_library writes only a constant-initialised atomic, so this runs
// safely whatever the order of the program's other static initialisers.
[[maybe_unused]] const bool g_located_at_start = (pexal::blas::locate_library(PEXAL_BLAS_LIBRARY), true);

}  // namespace
