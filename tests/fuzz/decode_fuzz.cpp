// The decoders on small maps and parameters from the input: polygons, keypoints and polylines
// either decode or refuse with the errors the Python face maps, keypoint suppression keeps what a
// scan of all kept points keeps, and every stitching search takes the same joins.
#include <cmath>

#include "core/decode/decode.hpp"
#include "fuzz_target.hpp"

namespace qd = quorel::decode;
namespace fz = quorel::fuzz;

namespace {

// The errors a decoder may refuse an input with (OpenCV's own for a parameter it refuses, such
// as a negative Douglas-Peucker tolerance, as the Python face lets cv2 refuse it).
template <typename F>
void refusable(F&& f) {
  try {
    f();
  } catch (const cv::Exception&) {
  } catch (const qd::ZeroDivision&) {
  } catch (const qd::IndexOutOfRange&) {
  } catch (const std::invalid_argument&) {
  }
}

cv::Mat map_of(fz::Bytes& in) {
  const int h = 1 + in.u8() % 40, w = 1 + in.u8() % 40;
  const bool wide = in.u8() & 1;
  cv::Mat m(h, w, wide ? CV_64F : CV_32F);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double v = in.u8() / 255.0;
      if (wide) m.at<double>(y, x) = v;
      else m.at<float>(y, x) = static_cast<float>(v);
    }
  return m;
}

// A parameter: mostly small, sometimes any double (NaN, infinities, huge, tiny).
double param(fz::Bytes& in, double scale) {
  const std::uint8_t k = in.u8();
  if (k < 200) return (k - 20) * scale;
  return in.f64();
}

}  // namespace

QUOREL_FUZZ_TARGET(decode) {
  fz::Bytes in(data, size);
  const std::uint8_t what = in.u8();
  const double thresh = in.u8() / 256.0;
  // Mostly small sizes, sometimes any 64-bit value (the Python face takes any int).
  auto side = [&] {
    const std::uint8_t k = in.u8();
    return k < 250 ? static_cast<std::int64_t>(k % 64) : static_cast<std::int64_t>(in.u64());
  };
  const std::int64_t orig_h = side(), orig_w = side();
  const cv::Mat prob = map_of(in);
  switch (what % 3) {
    case 0: {
      qd::PolygonParams p;
      p.min_area = param(in, 1.0);
      p.eps_ratio = param(in, 0.002);
      p.orig_h = orig_h, p.orig_w = orig_w;
      qd::PolygonBuffers buf;
      refusable([&] { (void)qd::decode_polygons(prob, thresh, p, buf); });
      refusable([&] { (void)qd::decode_polygons(prob, qd::threshold_mask(prob, thresh, 255), p); });
      break;
    }
    case 1: {
      qd::KeypointParams p;
      p.scale_x = param(in, 0.25);
      p.scale_y = param(in, 0.25);
      p.nms_sq = param(in, 1.0);
      qd::KeypointParams all = p;
      all.nms_sq = 0;
      std::vector<qd::Keypoint> got, sorted;
      bool refused = true;
      refusable([&] {
        got = qd::decode_keypoints(prob, thresh, p);
        refused = false;
      });
      if (refused) break;
      sorted = qd::decode_keypoints(prob, qd::threshold_mask(prob, thresh, 1), all);
      std::vector<qd::Keypoint> kept;
      for (const qd::Keypoint& c : sorted) {
        bool close = false;
        for (const qd::Keypoint& k : kept) {
          const double dx = static_cast<double>(c.x - k.x) / p.scale_x, dy = static_cast<double>(c.y - k.y) / p.scale_y;
          if (dx * dx + dy * dy < p.nms_sq) close = true;
        }
        if (!close) kept.push_back(c);
      }
      QUOREL_FUZZ_CHECK(got.size() == kept.size());
      for (std::size_t i = 0; i < got.size(); ++i) QUOREL_FUZZ_CHECK(got[i].x == kept[i].x && got[i].y == kept[i].y);
      break;
    }
    default: {
      qd::PolylineParams p;
      p.gap_bridge = param(in, 1.0);
      p.cos_gate = std::cos(param(in, 0.1));
      p.tangent_k = static_cast<std::int64_t>(in.u64());
      p.min_chain_len = param(in, 0.5);
      p.dp_epsilon = param(in, 0.1);
      p.orig_h = orig_h, p.orig_w = orig_w;
      refusable([&] { (void)qd::decode_polylines(prob, qd::threshold_bits(prob, thresh), p); });
      break;
    }
  }
}

// Chains from the input straight to stitching: whole-pixel ends (which the pixel search takes)
// or any coordinates, every search against the full sort.
QUOREL_FUZZ_TARGET(stitch) {
  fz::Bytes in(data, size);
  const double gap = param(in, 0.5);
  const double gate = std::cos(param(in, 0.05));
  const bool pixels = in.u8() & 1;
  std::vector<qd::ChainEnds> chains(2 + in.u8() % 62);
  auto coord = [&]() { return pixels ? static_cast<double>(in.u8() % 48) : param(in, 0.37); };
  for (qd::ChainEnds& c : chains) {
    c.n = in.u8() % 12;
    c.head = {coord(), coord()};
    c.tail = {coord(), coord()};
    c.head_ref = {coord(), coord()};
    c.tail_ref = {coord(), coord()};
  }
  if (gap <= 0) return;  // the caller passes such chains through
  std::vector<qd::Path> full;
  bool refused = true;
  refusable([&] {
    full = qd::stitch_chains(chains, gap, gate, qd::StitchSearch::grid);
    refused = false;
  });
  if (refused) return;
  for (const qd::StitchSearch s : {qd::StitchSearch::bounded, qd::StitchSearch::raster, qd::StitchSearch::automatic}) {
    const std::vector<qd::Path> other = qd::stitch_chains(chains, gap, gate, s);
    QUOREL_FUZZ_CHECK(other.size() == full.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
      QUOREL_FUZZ_CHECK(other[i].size() == full[i].size());
      for (std::size_t j = 0; j < full[i].size(); ++j)
        QUOREL_FUZZ_CHECK(other[i][j].chain == full[i][j].chain && other[i][j].reversed == full[i][j].reversed);
    }
  }
}
