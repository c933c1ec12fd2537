/*
 * Succeeds once this binary compiles against lib.hpp, links and starts.
 */
#include <gtest/gtest.h>

#include "lib.hpp"

TEST(Lib, Links) { SUCCEED(); }
