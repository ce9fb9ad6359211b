// Lines that show a long training epoch is moving ("  epoch 3/30: 120/400 batches, 41 s"), at
// most one per interval, and the elapsed-time text the epoch lines end with. The clock is the
// caller's (seconds on any monotonic scale), so the pacing can be tested without waiting.
#pragma once

#include <optional>
#include <string>

namespace quorel::trainlog {

class EpochProgress {
 public:
  // `start` is when the epoch began; `every` the seconds between lines (0 or less: none).
  EpochProgress(long long epoch, long long epochs, long long batches, double every, double start);

  // The line to show once batch `done` (counted from 1) has finished at `now`, if `every`
  // seconds have passed since the epoch began or since the last line. The last batch gives
  // none: the epoch's own line follows at once.
  std::optional<std::string> after_batch(long long done, double now);

 private:
  long long epoch_, epochs_, batches_;
  double every_, start_, last_;
};

// Seconds as the epoch lines show them: "41.3s".
std::string seconds_text(double seconds);

}  // namespace quorel::trainlog
