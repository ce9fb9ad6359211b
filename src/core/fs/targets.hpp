// Whether a path can serve as the output folder a command is about to fill: checked before
// any long work, so a run never ends by failing to write what it spent minutes producing.
#pragma once

#include <string>

namespace quorel::fs {

// Empty when `path` is a folder (links followed) or can be made as one: it does not exist and
// its nearest existing ancestor is a folder. Otherwise the reason in plain words, to follow the
// path in a message: "is not a folder", "cannot be made: /dev/null is not a folder". A path
// that cannot be examined (no permission) is let through; the write then says why.
std::string output_folder_fault(const std::string& path);

}  // namespace quorel::fs
