/*
 * Appends each record straight to the caller's string, so a whole file can be built in one buffer.
 */
#include "core/common/csv.hpp"

namespace quorel {

void append_csv_record(std::string& out, const std::vector<std::string_view>& fields) {
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k) out += ',';
    const std::string_view f = fields[k];
    // A lone empty field left bare would be a blank line, which csv readers take as no fields.
    const bool quote = f.find_first_of(",\"\r\n") != std::string_view::npos || (fields.size() == 1 && f.empty());
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
}

}  // namespace quorel
