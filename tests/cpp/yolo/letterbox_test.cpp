#include "core/yolo/letterbox.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Letterbox, ASideThatScalesToNothingCollapses) {
  struct Case {
    double h, w, input_h, input_w;
    bool collapses;
  } cases[] = {
      {1, 5000, 640, 640, true},    // 0.128 of a row
      {1, 1280, 640, 640, true},    // exactly half a row rounds to even: 0
      {1, 1279, 640, 640, false},   // just over half a row: 1
      {2, 300, 64, 64, true},       // 0.43
      {1, 127, 64, 64, false},
      {5000, 1, 640, 640, true},    // either side
      {480, 640, 640, 640, false},
      {1, 1, 640, 640, false},      // scaled up
      {1, 200, 32, 640, false},     // a non-square input: the width limits, 1 * 3.2 rows
      {0, 10, 640, 640, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quorel::yolo::letterbox_collapses(c.h, c.w, c.input_h, c.input_w), c.collapses)
        << c.h << "x" << c.w << " into " << c.input_h << "x" << c.input_w;
}

}  // namespace
