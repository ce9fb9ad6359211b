#include "core/common/errors.hpp"

#include <cerrno>

namespace quorel {

void throw_errno(const std::string& what, const std::string& path) {
  throw OsError(errno, what, path);
}

}  // namespace quorel
