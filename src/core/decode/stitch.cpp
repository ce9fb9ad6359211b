// Chain stitching: bridge small gaps between chain ends whose directions agree, best aligned
// first, each end once, never closing a loop.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/decode/decode.hpp"

namespace quorel::decode {

std::pair<std::size_t, std::size_t> tangent_ref_indices(std::size_t n, std::int64_t k) {
  const std::int64_t last = static_cast<std::int64_t>(n) - 1;
  const std::int64_t head_ref = std::min(last, k);
  const std::int64_t tail_ref = std::max<std::int64_t>(0, last - k);
  // A negative span would index from the end in Python; keep the indices inside the chain.
  auto wrap = [&](std::int64_t i) {
    if (n == 0) return std::size_t{0};
    const std::int64_t m = static_cast<std::int64_t>(n);
    i %= m;
    if (i < 0) i += m;
    return static_cast<std::size_t>(i);
  };
  return {wrap(head_ref), wrap(tail_ref)};
}

cv::Point2d endpoint_tangent(std::size_t n, cv::Point2d end, cv::Point2d ref) {
  if (n < 2) return {0.0, 0.0};
  const double dx = end.x - ref.x, dy = end.y - ref.y;
  const double norm = std::pow(dx * dx + dy * dy, 0.5);
  if (norm == 0.0) return {0.0, 0.0};
  return {dx / norm, dy / norm};
}

std::vector<ChainEnds> chain_ends(const Chains& chains, std::int64_t k) {
  std::vector<ChainEnds> ends(chains.size());
  for (std::size_t i = 0; i < chains.size(); ++i) {
    const auto c = chains[i];
    ChainEnds& e = ends[i];
    e.n = c.size();
    const auto [hr, tr] = tangent_ref_indices(c.size(), k);
    e.head = cv::Point2d(c.front());
    e.tail = cv::Point2d(c.back());
    e.head_ref = cv::Point2d(c[hr]);
    e.tail_ref = cv::Point2d(c[tr]);
  }
  return ends;
}

namespace {

struct Candidate {
  double mis, dist;
  std::uint32_t a, b;
  bool operator<(const Candidate& o) const {
    if (mis != o.mis) return mis < o.mis;
    if (dist != o.dist) return dist < o.dist;
    if (a != o.a) return a < o.a;
    return b < o.b;
  }
};

struct CellHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& k) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(k.first) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(k.second) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

// Python's float floor division (x // cell), so cell keys fall exactly as in the reference
// implementation, clamped into the integer range.
double py_floordiv(double vx, double wx) {
  double mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) div -= 1.0;
  }
  if (div != 0.0) {
    double floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
  }
  return std::copysign(0.0, vx / wx);
}

std::int64_t cell_key(double v, double cell) {
  const double q = py_floordiv(v, cell);
  constexpr double kLim = 4.0e18;
  return static_cast<std::int64_t>(std::clamp(q, -kLim, kLim));
}

}  // namespace

std::vector<Path> stitch_chains(const std::vector<ChainEnds>& chains, double gap_bridge, double cos_gate) {
  const std::size_t n = chains.size();
  const std::size_t ne = 2 * n;
  std::vector<cv::Point2d> pts(ne), tan(ne);
  std::vector<std::uint32_t> joinable;
  for (std::size_t i = 0; i < n; ++i) {
    const ChainEnds& c = chains[i];
    pts[2 * i] = c.head;
    pts[2 * i + 1] = c.tail;
    tan[2 * i] = endpoint_tangent(c.n, c.head, c.head_ref);
    tan[2 * i + 1] = endpoint_tangent(c.n, c.tail, c.tail_ref);
    if (c.n >= 2) {
      joinable.push_back(static_cast<std::uint32_t>(2 * i));
      joinable.push_back(static_cast<std::uint32_t>(2 * i + 1));
    }
  }
  if (std::isnan(gap_bridge) && !joinable.empty()) throw std::invalid_argument("cannot convert float NaN to integer");

  // The grid is only an index over the ends: any cell side of at least the gap finds every pair
  // within the gap. Below one pixel only coincident ends can join, so the side is kept at one
  // pixel or more; a tiny gap then cannot overflow the cell keys.
  const double gap2 = gap_bridge * gap_bridge;
  const double cell = std::max(gap_bridge, 1.0);
  // Grid: the joinable ends sorted by cell (then id), and each cell's range in that order.
  using Key = std::pair<std::int64_t, std::int64_t>;
  std::vector<Key> key_of(ne);
  std::vector<std::uint32_t> by_cell(joinable);
  for (std::uint32_t e : joinable) key_of[e] = {cell_key(pts[e].x, cell), cell_key(pts[e].y, cell)};
  std::sort(by_cell.begin(), by_cell.end(), [&](std::uint32_t a, std::uint32_t b) {
    return key_of[a] != key_of[b] ? key_of[a] < key_of[b] : a < b;
  });
  std::unordered_map<Key, std::pair<std::uint32_t, std::uint32_t>, CellHash> grid;
  grid.reserve(by_cell.size());
  for (std::uint32_t i = 0; i < by_cell.size();) {
    std::uint32_t j = i + 1;
    while (j < by_cell.size() && key_of[by_cell[j]] == key_of[by_cell[i]]) ++j;
    grid.emplace(key_of[by_cell[i]], std::make_pair(i, j));
    i = j;
  }

  std::vector<Candidate> cands;
  for (std::uint32_t a : joinable) {
    const cv::Point2d pa = pts[a];
    const auto [acx, acy] = key_of[a];
    for (std::int64_t gx = acx - 1; gx <= acx + 1; ++gx) {
      for (std::int64_t gy = acy - 1; gy <= acy + 1; ++gy) {
        auto it = grid.find({gx, gy});
        if (it == grid.end()) continue;
        for (std::uint32_t bi = it->second.first; bi < it->second.second; ++bi) {
          const std::uint32_t b = by_cell[bi];
          if (b <= a || a / 2 == b / 2) continue;
          const double dx = pts[b].x - pa.x, dy = pts[b].y - pa.y;
          const double d2 = dx * dx + dy * dy;
          if (d2 > gap2) continue;
          const double cn = std::pow(d2, 0.5);
          double ca = 1.0, cb = 1.0;
          if (cn != 0.0) {
            const double ux = dx / cn, uy = dy / cn;
            ca = tan[a].x * ux + tan[a].y * uy;
            cb = tan[b].x * -ux + tan[b].y * -uy;
          }
          if (ca < cos_gate || cb < cos_gate) continue;
          cands.push_back({(2.0 - ca) - cb, cn, a, b});
        }
      }
    }
  }
  std::sort(cands.begin(), cands.end());

  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  auto find = [&parent](std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint8_t> consumed(ne, 0);
  std::vector<std::uint32_t> join_of(ne, kFree);
  for (const Candidate& c : cands) {
    if (consumed[c.a] || consumed[c.b]) continue;
    const std::size_t ra = find(c.a / 2), rb = find(c.b / 2);
    if (ra == rb) continue;
    consumed[c.a] = consumed[c.b] = 1;
    join_of[c.a] = c.b;
    join_of[c.b] = c.a;
    parent[ra] = rb;
  }

  std::vector<std::uint8_t> used(n, 0);
  std::vector<Path> out;
  for (std::size_t start = 0; start < ne; ++start) {
    if (join_of[start] != kFree || used[start / 2]) continue;
    Path path;
    std::size_t cur = start;
    for (;;) {
      const std::size_t i = cur / 2;
      if (used[i]) break;
      used[i] = 1;
      const bool at_head = cur % 2 == 0;
      path.push_back({i, !at_head});
      const std::size_t other = at_head ? 2 * i + 1 : 2 * i;
      if (join_of[other] == kFree) break;
      cur = join_of[other];
    }
    out.push_back(std::move(path));
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!used[i]) out.push_back(Path{{i, false}});
  return out;
}

std::vector<cv::Point> assemble_path(const Chains& chains, const Path& path) {
  std::vector<cv::Point> pts;
  std::size_t total = 0;
  for (const PathPiece& p : path) total += chains[p.chain].size();
  pts.reserve(total);
  for (const PathPiece& p : path) {
    const auto c = chains[p.chain];
    if (p.reversed)
      pts.insert(pts.end(), c.rbegin(), c.rend());
    else
      pts.insert(pts.end(), c.begin(), c.end());
  }
  return pts;
}

}  // namespace quorel::decode
