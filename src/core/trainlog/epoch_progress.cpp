/*
 * Decides after each batch whether a progress line is due, comparing the caller's clock with the
 * time of the previous line.
 */
#include "core/trainlog/epoch_progress.hpp"

#include <cmath>
#include <cstdio>

namespace quorel::trainlog {

EpochProgress::EpochProgress(long long epoch, long long epochs, long long batches, double every, double start)
    : epoch_(epoch), epochs_(epochs), batches_(batches), every_(every), start_(start), last_(start) {}

std::optional<std::string> EpochProgress::after_batch(long long done, double now) {
  if (every_ <= 0 || done >= batches_ || now - last_ < every_) return std::nullopt;
  // The next interval counts from this line, so a slow batch causes no burst of overdue lines.
  last_ = now;
  char line[160];
  // Floored because "%.0f" would round 41.9 up to 42.
  std::snprintf(line, sizeof line, "  epoch %lld/%lld: %lld/%lld batches, %.0f s", epoch_, epochs_, done, batches_,
                std::floor(now - start_));
  return std::string(line);
}

std::string seconds_text(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1fs", seconds);
  return text;
}

}  // namespace quorel::trainlog
