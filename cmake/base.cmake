# Foundation: element types, shapes, strided arrays, broadcasting, shape operations.
pexal_part(pexal_base
  SOURCES
    src/base/buffer.cpp
    src/engine/cpu/strided/shape.cpp
    src/engine/cpu/strided/view.cpp
    src/engine/cpu/numeric/ops/broadcast.cpp
    src/engine/cpu/storage/api.cpp
    src/engine/cpu/storage/shape.cpp)

pexal_test(test_base
  SOURCES
    tests/cpp/test_buffer.cpp
    tests/cpp/test_half.cpp
    tests/cpp/test_shape.cpp
    tests/cpp/test_broadcast.cpp
    tests/cpp/test_walk.cpp
  LIBS pexal_base)
