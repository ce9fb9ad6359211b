// The image-size probe on any file: no read outside the header it follows, a size it reports as
// valid never has more pixels than the limit allows.
#include "core/datasets/image_size.hpp"
#include "fuzz_target.hpp"

namespace ds = quorel::datasets;

QUOREL_FUZZ_TARGET(image_size) {
  const std::string path = quorel::fuzz::write_input("image_size", ".img", data, size);
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{89478485}, INT64_MAX}) {
    const ds::ImageSize s = ds::read_image_size(path, limit);
    if (s.status == ds::ImageSize::ok && limit > 0 && s.width > 0 && s.height > 0)
      QUOREL_FUZZ_CHECK(static_cast<__int128>(s.width) * s.height <= 2 * static_cast<__int128>(limit));
  }
}
