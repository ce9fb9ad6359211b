// The CVAT merge on any input file, merged with itself: refused with the merge's own errors, or
// written as a file the merge reads back with the same images and names, at most a fixed
// multiple of the input's size (a line's indentation is bounded by the nesting read).
#include <filesystem>
#include <fstream>

#include "core/common/errors.hpp"
#include "core/merge/cvat_merge.hpp"
#include "fuzz_target.hpp"

namespace qm = quorel::merge;
namespace fz = quorel::fuzz;

QUOREL_FUZZ_TARGET(merge) {
  const std::string path = fz::write_input("merge", ".xml", data, size);
  std::vector<qm::ParsedInput> all;
  try {
    all.push_back(qm::parse_xml(path));
  } catch (const qm::XmlParseError&) {
    return;
  } catch (const quorel::Refusal&) {
    return;  // nested too deep
  }
  all.push_back(all.front());
  std::string text;
  try {
    (void)qm::check_duplicates(all);
    std::vector<std::vector<pugi::xml_node>> labels;
    for (const auto& p : all) labels.push_back(p.labels);
    const qm::MergedTree tree = qm::build_merged_xml(all, qm::merge_labels(labels));
    text = qm::to_xml_text(tree);
  } catch (const qm::XmlParseError&) {
    return;  // an input the writer cannot copy (a repeated attribute)
  }
  // Every input byte gives at most one line's indentation and a few bytes of escaped text; the
  // input is written twice, below a header of fixed size.
  QUOREL_FUZZ_CHECK(text.size() <= 2 * (2 * static_cast<std::size_t>(qm::kMaxDepth) + 8) * size + 1024);
  const std::string out = path + ".merged.xml";
  std::ofstream(out, std::ios::binary | std::ios::trunc) << text;
  const qm::ParsedInput again = qm::parse_xml(out);  // our own output must read back
  QUOREL_FUZZ_CHECK(again.images.size() == 2 * all.front().images.size());
  QUOREL_FUZZ_CHECK(again.image_names == all.front().image_names);
}
