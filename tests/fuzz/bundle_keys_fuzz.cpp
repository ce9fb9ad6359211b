// Bundle file keys on any text: a key judged safe resolves inside its folder, names made for a
// bundle are bare file names, a clash of keys names two that share a file, and the other rules
// only refuse with their own error.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bundle/file_keys.hpp"
#include "core/common/errors.hpp"
#include "fuzz_target.hpp"

namespace qb = quorel::bundle;
namespace fz = quorel::fuzz;
namespace sfs = std::filesystem;

QUOREL_FUZZ_TARGET(bundle_keys) {
  const std::string_view text = fz::text_of(data, size);
  static const std::string root = [] {
    const std::string d = fz::write_input("bundle_keys", ".d", nullptr, 0) + "ir";
    sfs::create_directories(sfs::path(d) / "sub");
    return sfs::weakly_canonical(d).string();
  }();
  (void)qb::kind_for(text);
  const qb::SafeDest dest = qb::safe_dest(root, text);
  if (dest.verdict == qb::KeyVerdict::ok) {
    QUOREL_FUZZ_CHECK(qb::key_text_safe(text));
    QUOREL_FUZZ_CHECK(dest.path.size() > root.size() && dest.path.compare(0, root.size(), root) == 0 &&
                      dest.path[root.size()] == '/');
  }
  for (auto make : {+[](std::string_view t) { return qb::clean_bundle_name(t).value_or("x.pt"); },
                    +[](std::string_view t) { return qb::bundle_name_from_id(t); }}) {
    try {
      const std::string name = make(text);
      QUOREL_FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..");
    } catch (const quorel::InvalidArgument&) {
    }
  }
  {
    // The input's lines as one payload's keys: a clash names two of them that share a file,
    // or a file and a folder on its way.
    std::vector<std::string> keys;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      keys.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (const auto clash = qb::clashing_keys(keys)) {
      const auto a = qb::normal_key(clash->first), b = qb::normal_key(clash->second);
      QUOREL_FUZZ_CHECK(a && b && std::find(keys.begin(), keys.end(), clash->first) != keys.end() &&
                        std::find(keys.begin(), keys.end(), clash->second) != keys.end());
      QUOREL_FUZZ_CHECK(*a == *b || b->starts_with(*a + "/"));
    }
  }
  try {
    (void)qb::relkey(text, root);
  } catch (const quorel::InvalidArgument&) {
  }
  try {
    // A key found inside the folder is relative and never steps up out of it.
    if (const auto key = qb::inside_key(std::string(root) + "/" + std::string(text), root)) {
      QUOREL_FUZZ_CHECK(key->empty() || key->front() != '/');
      std::size_t at = 0;
      for (;;) {
        const std::size_t end = key->find('/', at);
        QUOREL_FUZZ_CHECK(key->compare(at, end == std::string::npos ? std::string::npos : end - at, "..") != 0);
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
  } catch (const sfs::filesystem_error&) {
  }
}
