// GTEST_FLAG_SET for GoogleTest releases before 1.11 (Debian 11 ships 1.10),
// defined as the later releases define it for builds without Abseil.
#pragma once

#include <gtest/gtest.h>

#ifndef GTEST_FLAG_SET
#define GTEST_FLAG_SET(name, value) (void)(::testing::GTEST_FLAG(name) = value)
#endif
