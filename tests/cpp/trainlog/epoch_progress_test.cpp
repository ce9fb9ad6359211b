#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/trainlog/epoch_progress.hpp"

namespace qt = quorel::trainlog;

// A 10-batch epoch 3 of 30 started at t=100 with a line every 20 s, fed (batch, time) pairs.
std::vector<std::string> lines_for(const std::vector<std::pair<long long, double>>& batches, double every = 20.0) {
  qt::EpochProgress p(3, 30, 10, every, 100.0);
  std::vector<std::string> out;
  for (auto [done, now] : batches)
    if (auto line = p.after_batch(done, now)) out.push_back(*line);
  return out;
}

TEST(EpochProgress, OneLinePerIntervalCountedFromTheLastLine) {
  // 19 s in: nothing; 21 s: a line; the next only 20 s after that one, not after the start.
  EXPECT_EQ(lines_for({{1, 119.0}, {2, 121.4}, {3, 135.0}, {4, 140.9}, {5, 141.5}, {6, 190.0}}),
            (std::vector<std::string>{"  epoch 3/30: 2/10 batches, 21 s", "  epoch 3/30: 5/10 batches, 41 s",
                                      "  epoch 3/30: 6/10 batches, 90 s"}));
}

TEST(EpochProgress, NoLineForTheLastBatchOrWhenSwitchedOff) {
  EXPECT_TRUE(lines_for({{10, 500.0}}).empty());  // the epoch's own line follows at once
  EXPECT_TRUE(lines_for({{1, 500.0}, {2, 900.0}}, 0.0).empty());
  EXPECT_TRUE(lines_for({{1, 500.0}}, -1.0).empty());
}

TEST(EpochProgress, SecondsAsTheEpochLinesShowThem) {
  EXPECT_EQ(qt::seconds_text(41.26), "41.3s");
  EXPECT_EQ(qt::seconds_text(0.0), "0.0s");
}
