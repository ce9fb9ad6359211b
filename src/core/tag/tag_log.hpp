// The tag head's per-epoch log, train_log.csv: CSV rows ended by "\r\n", written in one piece
// per row (opened for appending and closed again), so a failed run keeps every finished epoch.
#pragma once

#include <cstdint>
#include <string>

namespace quorel::tag {

std::string log_header();
// epoch, train_loss .6f, val_loss .6f, val_f1 .4f, epoch_time .1f
std::string log_row(std::int64_t epoch, double train_loss, double val_loss, double f1, double seconds);
// Creates or truncates the log and writes the header.
void start_log(const std::string& path);
void append_log(const std::string& path, const std::string& row);

}  // namespace quorel::tag
