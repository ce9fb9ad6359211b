// The exporters on detections made from the input (names and labels of any bytes, whole and
// float numbers of any value): the CVAT XML is UTF-8 that the merge reads back, the COCO JSON
// is a document our JSON reader parses.
#include <fstream>

#include "core/datasets/json.hpp"
#include "core/datasets/records.hpp"
#include "core/export/export.hpp"
#include "core/merge/cvat_merge.hpp"
#include "fuzz_target.hpp"

namespace qe = quorel::exporter;
namespace fz = quorel::fuzz;

namespace {

// One length byte, then at most 23 raw bytes: 30 asks for 30 % 24 = 6, fewer if the input ends
// first.
std::string text(fz::Bytes& in) {
  std::string s;
  for (std::size_t n = in.u8() % 24; n > 0 && in.left() > 0; --n) s += static_cast<char>(in.u8());
  return s;
}

// The first byte picks the form and the next ones the value; once the input is used up both read
// as zero, giving integer 0.
qe::Num number(fz::Bytes& in) {
  switch (in.u8() % 4) {
    case 0: return qe::Num::integer(static_cast<std::int64_t>(in.u64()));
    case 1: return qe::Num::integer(static_cast<std::int8_t>(in.u8()));
    case 2: return qe::Num::real(in.f64());
    // Eighths from -16 to 15.875, exact in binary: byte 130 gives 0.25.
    default: return qe::Num::real((in.u8() - 128) / 8.0);
  }
}

}  // namespace

QUOREL_FUZZ_TARGET(export) {
  fz::Bytes in(data, size);
  const char* kTypes[] = {"bbox", "polygon", "polyline", "keypoint", "tag", "other"};
  std::vector<qe::Image> images(1 + in.u8() % 3);
  for (qe::Image& img : images) {
    img.name = text(in);
    img.width = number(in);
    img.height = number(in);
    for (std::size_t n = in.u8() % 6; n > 0 && in.left() > 0; --n) {
      qe::Det d;
      d.type_text = kTypes[in.u8() % 6];
      d.type = qe::det_type(d.type_text);
      d.label = text(in);
      d.score = number(in);
      for (qe::Num& v : d.box) v = number(in);
      // Not guarded by left(), so a detection gets one to five points even when the input runs
      // out; the braces fix the order in which the two numbers are read.
      for (std::size_t k = 1 + in.u8() % 5; k > 0; --k) d.points.push_back({number(in), number(in)});
      d.x = number(in);
      d.y = number(in);
      img.dets.push_back(std::move(d));
    }
  }
  const std::vector<std::string> classes = {text(in), "b"};
  for (const bool pretty : {true, false}) {
    const std::string xml = qe::cvat_xml(images, pretty);
    QUOREL_FUZZ_CHECK(quorel::datasets::find_invalid_utf8(xml) == std::string_view::npos);
    // parse_xml takes a path, so the text goes through a file; only the pretty form makes this
    // round trip.
    if (pretty) {
      const std::string path = fz::write_input("export", ".xml", reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
      QUOREL_FUZZ_CHECK(quorel::merge::parse_xml(path).images.size() == images.size());
    }
  }
  const std::string json = qe::coco_json(images, classes);
  QUOREL_FUZZ_CHECK(quorel::datasets::find_invalid_utf8(json) == std::string_view::npos);
  // parse throws on malformed text and nothing here catches it, so that fails the run too.
  const auto doc = quorel::datasets::json::Document::parse(json);
  QUOREL_FUZZ_CHECK(doc.root().is_object());
}
