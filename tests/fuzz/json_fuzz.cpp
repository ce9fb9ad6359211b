// The JSON model on any UTF-8 text: parsing and the check-only pass agree, every member lookup
// finds what the one-pass member list finds, and printing a value never fails.
#include "core/datasets/json.hpp"
#include "core/datasets/records.hpp"
#include "fuzz_target.hpp"

namespace json = quorel::datasets::json;

namespace {

void walk(const json::Value& v, int depth) {
  (void)json::truthy(v);
  if (depth > 64) return;
  if (v.is_object()) {
    const auto members = json::distinct_members(v);
    std::size_t k = 0;
    for (const auto& [key, value] : members) {
      QUOREL_FUZZ_CHECK(v.get(key) == value);
      if (++k > 64) break;  // lookups are linear: enough of them
      walk(*value, depth + 1);
    }
  } else if (v.is_array()) {
    std::size_t k = 0;
    for (const json::Value& e : v) {
      walk(e, depth + 1);
      if (++k > 256) break;
    }
  }
}

}  // namespace

QUOREL_FUZZ_TARGET(json) {
  const std::string_view text = quorel::fuzz::text_of(data, size);
  if (quorel::datasets::find_invalid_utf8(text) != std::string_view::npos) return;
  bool parsed = false, checked = false;
  try {
    const json::Document doc = json::Document::parse(text);
    parsed = true;
    walk(doc.root(), 0);
    if (size < 4096) (void)json::py_str(doc.root());
  } catch (const json::ParseError&) {
  }
  try {
    (void)json::top_level_keys(text);
    checked = true;
  } catch (const json::ParseError&) {
  }
  QUOREL_FUZZ_CHECK(parsed == checked);
}
