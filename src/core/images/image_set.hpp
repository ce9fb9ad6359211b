// Which files are images to the commands that read a folder of them (predict, the batch
// runner, the polyline check tool) and to the dataset readers that walk image folders: one
// extension list, matched in any case, so every command finds the same images in a folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorel::images {

// The extensions taken as images, lower case with their dot, in sorted order.
const std::vector<std::string>& image_extensions();

// True when the file name's extension (as os.path.splitext finds it: leading dots do not start
// one) is one of image_extensions(), compared without regard to case.
bool is_image_name(std::string_view name);

// The names of the regular files (links followed) directly in `dir` that are images by
// is_image_name, sorted by their bytes (code point order for UTF-8 names, as Python sorts
// them). A folder that cannot be listed gives no names.
std::vector<std::string> list_image_names(const std::string& dir);

}  // namespace quorel::images
