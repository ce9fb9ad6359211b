// CSV records as Python's csv module writes them with its default dialect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorel {

// Appends one record: fields quoted only where needed (a comma, quote or line break, or a lone
// empty field), quotes doubled inside, "\r\n" at the end.
void append_csv_record(std::string& out, const std::vector<std::string_view>& fields);

}  // namespace quorel
