// UTF-8 validation of text read from files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorel {

// The offset of the first invalid UTF-8 sequence in `text`, or npos; `reason` says why.
// `surrogates` admits the three-byte forms of U+D800..U+DFFF, which strict UTF-8 refuses but
// Python's pickles carry (they encode text with "surrogatepass").
std::size_t find_invalid_utf8(std::string_view text, std::string* reason = nullptr, bool surrogates = false);

}  // namespace quorel
