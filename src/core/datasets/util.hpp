// File helpers shared by the readers (internal to this folder).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::datasets::detail {

bool is_regular_file(const std::string& path);  // links followed
bool is_directory(const std::string& path);     // links followed
// Whole file as bytes; OsError when it cannot be opened or read.
std::string read_text_file(const std::string& path);
// Removes a leading UTF-8 byte-order mark, which Windows tools write before JSON text.
void strip_utf8_bom(std::string& text);
// os.path.splitext: (root, ext), leading dots of the last component start no extension.
std::pair<std::string, std::string> splitext(const std::string& path);
// Lines as a text-mode file yields them (\n, \r\n and \r end a line), without the ends.
std::vector<std::string_view> split_lines(std::string_view text);
std::string lower(std::string s);

}  // namespace quorel::datasets::detail
