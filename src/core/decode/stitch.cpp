// Chain stitching: bridge small gaps between chain ends whose directions agree, best aligned
// first, each end once, never closing a loop.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/decode/decode.hpp"

namespace quorel::decode {

std::pair<std::size_t, std::size_t> tangent_ref_indices(std::size_t n, std::int64_t k) {
  // In 128 bits: last - k must not overflow for any span (INT64_MIN included).
  const __int128 last = static_cast<__int128>(n) - 1;
  const __int128 head_ref = std::min<__int128>(last, k);
  const __int128 tail_ref = std::max<__int128>(0, last - k);
  // A negative span would index from the end in Python; keep the indices inside the chain.
  auto wrap = [&](__int128 i) {
    if (n == 0) return std::size_t{0};
    const __int128 m = static_cast<__int128>(n);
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

namespace {

// The greedy acceptance shared by both searches: candidates come in sorted order; one is taken
// when both its ends are still free and its chains are not yet connected (union-find with path
// halving, the root of a's chain put under the root of b's).
struct Joiner {
  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::size_t> parent;
  std::vector<std::uint8_t> consumed;
  std::vector<std::uint32_t> join_of;

  explicit Joiner(std::size_t n) : parent(n), consumed(2 * n, 0), join_of(2 * n, kFree) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  }
  std::size_t find(std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  bool offer(const Candidate& c) {
    if (consumed[c.a] || consumed[c.b]) return false;
    const std::size_t ra = find(c.a / 2), rb = find(c.b / 2);
    if (ra == rb) return false;
    consumed[c.a] = consumed[c.b] = 1;
    join_of[c.a] = c.b;
    join_of[c.b] = c.a;
    parent[ra] = rb;
    return true;
  }
};

// The candidate between ends a < b when they are within the gap and both turns pass the gate.
// Every search makes its keys here (or, in the raster search, with the same operations), so
// they agree bit for bit.
inline bool pair_candidate(const std::vector<cv::Point2d>& pts, const std::vector<cv::Point2d>& tan, std::uint32_t a,
                           std::uint32_t b, double gap2, double cos_gate, Candidate& out) {
  const cv::Point2d pa = pts[a];
  const double dx = pts[b].x - pa.x, dy = pts[b].y - pa.y;
  const double d2 = dx * dx + dy * dy;
  if (d2 > gap2) return false;
  const double cn = std::pow(d2, 0.5);
  double ca = 1.0, cb = 1.0;
  if (cn != 0.0) {
    const double ux = dx / cn, uy = dy / cn;
    ca = tan[a].x * ux + tan[a].y * uy;
    cb = tan[b].x * -ux + tan[b].y * -uy;
  }
  if (ca < cos_gate || cb < cos_gate) return false;
  out = {(2.0 - ca) - cb, cn, a, b};
  return true;
}

// The joinable ends indexed by grid cell: any cell side of at least the gap finds every pair
// within the gap in the 3 x 3 cells around an end.
struct EndGrid {
  using Key = std::pair<std::int64_t, std::int64_t>;
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  std::vector<Key> key_of;
  std::vector<std::uint32_t> by_cell;  // the joinable ends sorted by cell (then id)
  bool dense = false;
  std::int64_t kx0 = 0, kx1 = -1, ky0 = 0, ky1 = -1, kw = 0;
  std::vector<Range> table;
  std::unordered_map<Key, Range, CellHash> grid;

  EndGrid(const std::vector<cv::Point2d>& pts, const std::vector<std::uint32_t>& joinable, double cell)
      : key_of(pts.size()), by_cell(joinable) {
    for (std::uint32_t e : joinable) key_of[e] = {cell_key(pts[e].x, cell), cell_key(pts[e].y, cell)};
    std::sort(by_cell.begin(), by_cell.end(), [&](std::uint32_t a, std::uint32_t b) {
      return key_of[a] != key_of[b] ? key_of[a] < key_of[b] : a < b;
    });
    // Each cell's range in by_cell: a dense table when the cells span a small rectangle (the
    // usual case: an image's ends), a hash map otherwise.
    if (!by_cell.empty()) {
      kx0 = kx1 = key_of[by_cell[0]].first;
      ky0 = ky1 = key_of[by_cell[0]].second;
      for (std::uint32_t e : by_cell) {
        kx0 = std::min(kx0, key_of[e].first), kx1 = std::max(kx1, key_of[e].first);
        ky0 = std::min(ky0, key_of[e].second), ky1 = std::max(ky1, key_of[e].second);
      }
    }
    constexpr std::int64_t kFar = std::int64_t{1} << 40;  // keys are clamped near 4e18: no overflow below
    dense = !by_cell.empty() && kx0 > -kFar && kx1 < kFar && ky0 > -kFar && ky1 < kFar && kx1 - kx0 < (1 << 20) &&
            ky1 - ky0 < (1 << 20) &&
            (kx1 - kx0 + 1) * (ky1 - ky0 + 1) <= 4 * static_cast<std::int64_t>(by_cell.size()) + 4096;
    kw = dense ? kx1 - kx0 + 1 : 0;
    table.assign(dense ? static_cast<std::size_t>(kw * (ky1 - ky0 + 1)) : 0, Range{0, 0});
    if (!dense) grid.reserve(by_cell.size());
    for (std::uint32_t i = 0; i < by_cell.size();) {
      std::uint32_t j = i + 1;
      while (j < by_cell.size() && key_of[by_cell[j]] == key_of[by_cell[i]]) ++j;
      const Key k = key_of[by_cell[i]];
      if (dense)
        table[static_cast<std::size_t>((k.second - ky0) * kw + (k.first - kx0))] = {i, j};
      else
        grid.emplace(k, std::make_pair(i, j));
      i = j;
    }
  }
  Range range(std::int64_t gx, std::int64_t gy) const {
    if (dense) {
      if (gx < kx0 || gx > kx1 || gy < ky0 || gy > ky1) return {0, 0};
      return table[static_cast<std::size_t>((gy - ky0) * kw + (gx - kx0))];
    }
    auto it = grid.find({gx, gy});
    return it == grid.end() ? Range{0, 0} : it->second;
  }
  // Calls f(b) for every end b in the 3 x 3 cells around end a.
  template <typename F>
  void around(std::uint32_t a, F&& f) const {
    const auto [acx, acy] = key_of[a];
    for (std::int64_t gx = acx - 1; gx <= acx + 1; ++gx)
      for (std::int64_t gy = acy - 1; gy <= acy + 1; ++gy) {
        const Range r = range(gx, gy);
        for (std::uint32_t bi = r.first; bi < r.second; ++bi) f(by_cell[bi]);
      }
  }
};

// Pairs of ends in neighbouring cells (a < b, different chains), counted up to `limit`.
std::size_t count_pairs(const EndGrid& g, const std::vector<std::uint32_t>& joinable, std::size_t limit) {
  std::size_t n = 0;
  for (std::uint32_t a : joinable) {
    g.around(a, [&](std::uint32_t b) { n += b > a && a / 2 != b / 2; });
    if (n > limit) break;
  }
  return n;
}

// Every pair of joinable ends in neighbouring grid cells, all candidates sorted up front.
void join_by_full_sort(const EndGrid& g, const std::vector<cv::Point2d>& pts, const std::vector<cv::Point2d>& tan,
                       const std::vector<std::uint32_t>& joinable, double gap2, double cos_gate, Joiner& joiner) {
  std::vector<Candidate> cands;
  for (std::uint32_t a : joinable)
    g.around(a, [&](std::uint32_t b) {
      Candidate c;
      if (b > a && a / 2 != b / 2 && pair_candidate(pts, tan, a, b, gap2, cos_gate, c)) cands.push_back(c);
    });
  std::sort(cands.begin(), cands.end());
  for (const Candidate& c : cands) joiner.offer(c);
}

// The same joins with a few candidates per end in memory: each end lists its kChunk best
// candidates whose partner is still free and on another path, and lists the next ones (those
// after the last listed) only when all of these are refused. The ends' lists are merged in key
// order; a refusal is final (a consumed end stays consumed, connected chains stay connected),
// so what a list leaves out would have been refused, and the joins are those of the full sort.
// Each pair is listed by both its ends: the second offer is refused like any repeat.
void join_by_bounded_lists(const EndGrid& g, const std::vector<cv::Point2d>& pts,
                           const std::vector<cv::Point2d>& tan, const std::vector<std::uint32_t>& joinable,
                           double gap2, double cos_gate, Joiner& joiner) {
  constexpr std::size_t kChunk = 16;
  const std::size_t ne = pts.size();
  std::vector<Candidate> listed(ne * kChunk);
  std::vector<std::uint8_t> len(ne, 0), pos(ne, 0);
  std::vector<Candidate> found;
  auto list = [&](std::uint32_t e, const Candidate* after) {
    found.clear();
    const std::size_t re = joiner.find(e / 2);
    g.around(e, [&](std::uint32_t f) {
      if (f / 2 == e / 2 || joiner.consumed[f] || joiner.find(f / 2) == re) return;
      Candidate c;
      if (!pair_candidate(pts, tan, std::min(e, f), std::max(e, f), gap2, cos_gate, c)) return;
      if (after && !(*after < c)) return;
      found.push_back(c);
    });
    const std::size_t n = std::min(kChunk, found.size());
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), found.end());
    std::copy(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), listed.begin() + e * kChunk);
    len[e] = static_cast<std::uint8_t>(n);
    pos[e] = 0;
  };
  using Entry = std::pair<Candidate, std::uint32_t>;  // candidate, the end whose list it heads
  auto later = [](const Entry& l, const Entry& r) { return r.first < l.first; };
  std::vector<Entry> heap;
  // Puts e's first candidate that may still be taken on the heap, listing more when needed.
  auto push_next = [&](std::uint32_t e) {
    for (;;) {
      while (pos[e] < len[e]) {
        const Candidate& c = listed[e * kChunk + pos[e]];
        if (!joiner.consumed[c.a] && !joiner.consumed[c.b] && joiner.find(c.a / 2) != joiner.find(c.b / 2)) {
          heap.emplace_back(c, e);
          std::push_heap(heap.begin(), heap.end(), later);
          return;
        }
        ++pos[e];
      }
      if (len[e] < kChunk) return;  // the last listing held all that was left
      const Candidate after = listed[e * kChunk + kChunk - 1];
      list(e, &after);
    }
  };
  for (std::uint32_t e : joinable) {
    list(e, nullptr);
    push_next(e);
  }
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const auto [c, e] = heap.back();
    heap.pop_back();
    if (joiner.consumed[e] || joiner.offer(c)) continue;
    ++pos[e];
    push_next(e);
  }
}

// Pairs of ends the full sort may hold at once before the bounded lists take over.
std::size_t full_sort_limit(std::size_t ends) { return 32 * ends + (std::size_t{1} << 20); }

void join_by_grid(const std::vector<cv::Point2d>& pts, const std::vector<cv::Point2d>& tan,
                  const std::vector<std::uint32_t>& joinable, double gap_bridge, double cos_gate, bool bounded,
                  Joiner& joiner) {
  // Below one pixel only coincident ends can join, so the cell side is kept at one pixel or
  // more; a tiny gap then cannot overflow the cell keys.
  const double gap2 = gap_bridge * gap_bridge;
  const EndGrid g(pts, joinable, std::max(gap_bridge, 1.0));
  const std::size_t limit = full_sort_limit(joinable.size());
  if (!bounded && count_pairs(g, joinable, limit) <= limit)
    join_by_full_sort(g, pts, tan, joinable, gap2, cos_gate, joiner);
  else
    join_by_bounded_lists(g, pts, tan, joinable, gap2, cos_gate, joiner);
}

// ---- the raster search ----------------------------------------------------------------------
//
// Seen from one end e, a partner f at pixel offset (dx, dy) has the bridge direction
// u = (dx, dy) / |(dx, dy)| and the turn cosine c_e = tan[e] . u, computed exactly as the grid
// search computes ca or cb for that pair (negating a quotient is exact), so both searches make
// bit-identical keys. c_e depends on e's tangent and the offset only: one table per distinct
// tangent lists the offsets inside the gap and the cone c_e >= cos_gate, largest c_e first.
// Since the misalignment (2 - ca) - cb is at least about 1 - c_e, a scan of the table can stop
// once 1 - c_e exceeds the best key found.

struct ConeOffset {
  std::int64_t delta;   // the offset in the padded pixel index
  std::uint32_t back;   // index of the opposite offset in a table's `all`
  double c, cn, ux, uy;
};

inline void prefetch(const void* p) { __builtin_prefetch(p); }
constexpr std::size_t kAhead = 16;

// Below any rounding of the misalignment (a few ulps of 2), above nothing that matters.
constexpr double kBoundSlack = 1e-9;
constexpr double kMaxRasterGap = 64.0;

struct ConeTables {
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint64_t x, y;
    std::uint32_t id;
  };
  std::vector<std::vector<ConeOffset>> tables;
  // Per table, the cone as bit masks, `wpr` words per row of the box, and each box offset's
  // index in the table: a whole cone is then read from the live-end bits a row at a time.
  std::vector<std::uint64_t> rows;
  std::vector<std::uint16_t> rank;
  std::size_t wpr = 0;
  // Per table, c for every offset of the (2 reach + 1)^2 box inside the gap, row by row: what
  // a partner with that tangent sees looking back along an offset, without reading its tangent.
  std::vector<double> all;
  // The same per table as bits, set where that c passes the gate: most probes are refused by
  // this small array without reading `all`.
  std::vector<std::uint64_t> passes;
  std::size_t words = 0;
  std::size_t box = 0;
  struct Geometry {
    int dx, dy;
    double cn, ux, uy;
  };
  std::vector<Geometry> geometry;
  // Tangents seen so far, open addressing on their bit patterns (few distinct ones: the
  // tangent of a pixel chain is a direction between pixels a few steps apart).
  std::vector<Slot> slots = std::vector<Slot>(1024, Slot{0, 0, kEmpty});
  std::size_t used = 0;

  static std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  }
  static std::size_t hash(std::uint64_t x, std::uint64_t y) {
    return static_cast<std::size_t>((x * 0x9E3779B97F4A7C15ull) ^ ((y * 0xC2B2AE3D27D4EB4Full) >> 7));
  }
  void place(const Slot& sl) {
    std::size_t h = hash(sl.x, sl.y);
    while (slots[h & (slots.size() - 1)].id != kEmpty) ++h;
    slots[h & (slots.size() - 1)] = sl;
  }
  std::uint32_t table_for(cv::Point2d t, double gap2, int reach, double cos_gate, std::int64_t row) {
    const std::uint64_t bx = bits(t.x), by = bits(t.y);
    for (std::size_t h = hash(bx, by);; ++h) {
      const Slot& sl = slots[h & (slots.size() - 1)];
      if (sl.id == kEmpty) break;
      if (sl.x == bx && sl.y == by) return sl.id;
    }
    struct Entry {
      ConeOffset o;
      int dx, dy;
    };
    std::vector<Entry> tab;
    const int side = 2 * reach + 1;
    if (geometry.empty()) {
      // What depends on the offset alone, for every offset of the box inside the gap.
      for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
          const double fx = dx, fy = dy;
          const double d2 = fx * fx + fy * fy;
          if ((dx == 0 && dy == 0) || d2 > gap2) continue;
          const double cn = std::pow(d2, 0.5);
          geometry.push_back({dx, dy, cn, fx / cn, fy / cn});
        }
    }
    box = static_cast<std::size_t>(side) * side;
    const std::size_t base = all.size();
    all.resize(base + box, -std::numeric_limits<double>::infinity());
    words = (box + 63) / 64;
    const std::size_t wbase = passes.size();
    passes.resize(wbase + words, 0);
    for (const Geometry& g : geometry) {
      const double c = t.x * g.ux + t.y * g.uy;
      const auto at_box = static_cast<std::size_t>((g.dy + reach) * side + g.dx + reach);
      all[base + at_box] = c;
      if (c < cos_gate) continue;
      passes[wbase + at_box / 64] |= std::uint64_t{1} << (at_box % 64);
      const auto back = static_cast<std::uint32_t>((-g.dy + reach) * side + (-g.dx + reach));
      tab.push_back({{g.dy * row + g.dx, back, c, g.cn, g.ux, g.uy}, g.dx, g.dy});
    }
    std::sort(tab.begin(), tab.end(), [](const Entry& a, const Entry& b) {
      if (a.o.c != b.o.c) return a.o.c > b.o.c;
      if (a.o.cn != b.o.cn) return a.o.cn < b.o.cn;
      return a.dy != b.dy ? a.dy < b.dy : a.dx < b.dx;
    });
    std::vector<ConeOffset> offsets;
    offsets.reserve(tab.size());
    wpr = (static_cast<std::size_t>(side) + 63) / 64;
    const std::size_t rbase = rows.size(), kbase = rank.size();
    rows.resize(rbase + static_cast<std::size_t>(side) * wpr, 0);
    rank.resize(kbase + box, 0);
    for (const Entry& en : tab) {
      const auto r = static_cast<std::size_t>(en.dy + reach), col = static_cast<std::size_t>(en.dx + reach);
      rows[rbase + r * wpr + col / 64] |= std::uint64_t{1} << (col % 64);
      rank[kbase + r * static_cast<std::size_t>(side) + col] = static_cast<std::uint16_t>(offsets.size());
      offsets.push_back(en.o);
    }
    tables.push_back(std::move(offsets));
    const auto id = static_cast<std::uint32_t>(tables.size() - 1);
    if (2 * ++used > slots.size()) {
      std::vector<Slot> old(slots.size() * 2, Slot{0, 0, kEmpty});
      old.swap(slots);
      for (const Slot& sl : old)
        if (sl.id != kEmpty) place(sl);
    }
    place({bx, by, id});
    return id;
  }
};

// Lazily sorted candidate lists, one per joinable end, merged in key order. An end's first
// candidate is found by a bounded scan of its cone; only when that one is refused are its other
// candidates listed (those with a partner still free) and sorted. An end that is consumed drops
// its list. Since refusals are final (a consumed end stays consumed, connected chains stay
// connected), a listed candidate that would be refused now is dropped as it comes up, and
// offering the rest in global key order through these lists takes exactly the joins of the
// full sort.
bool join_by_raster(const std::vector<cv::Point2d>& pts, const std::vector<cv::Point2d>& tan,
                    const std::vector<std::uint32_t>& joinable, double gap_bridge, double cos_gate, bool force,
                    Joiner& joiner) {
  if (joinable.empty() || std::isnan(cos_gate) || !(gap_bridge <= kMaxRasterGap)) return false;
  constexpr double kLim = 1 << 28;
  double x0 = pts[joinable[0]].x, x1 = x0, y0 = pts[joinable[0]].y, y1 = y0;
  for (std::uint32_t e : joinable) {
    const cv::Point2d p = pts[e];
    if (!(std::abs(p.x) < kLim && std::abs(p.y) < kLim) || p.x != std::floor(p.x) || p.y != std::floor(p.y))
      return false;
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  const std::int64_t bw = static_cast<std::int64_t>(x1 - x0) + 1, bh = static_cast<std::int64_t>(y1 - y0) + 1;
  // The pixel index costs a word per pixel of the ends' bounding box; worth it when ends are
  // dense, where the grid's pair lists grow with the square of the density.
  if (bw * bh > (std::int64_t{1} << 31)) return false;
  if (!force && bw * bh > 32 * static_cast<std::int64_t>(joinable.size()) + 65536) return false;
  const std::size_t ne = pts.size();
  constexpr std::uint32_t kOwnerB = 1u << 31;  // an entry names its owner by the high bit of b
  if (ne >= kOwnerB) return false;

  // The pixel index, padded by the reach on every side so that cone probes need no bounds test.
  const int reach = static_cast<int>(std::floor(gap_bridge));
  const std::int64_t pw = bw + 2 * reach, ph = bh + 2 * reach;
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // Per pixel: the end there, and apart (two bytes a pixel, so a cone's rows stay in cache)
  // the cone table of that end, which a probe reads first.
  std::vector<std::uint32_t> end_at(static_cast<std::size_t>(pw * ph), kNone);
  std::vector<std::int64_t> cell(ne, 0);
  for (std::uint32_t e : joinable) {
    const std::int64_t k =
        (static_cast<std::int64_t>(pts[e].y - y0) + reach) * pw + static_cast<std::int64_t>(pts[e].x - x0) + reach;
    if (end_at[static_cast<std::size_t>(k)] != kNone) return false;  // two ends on one pixel: the grid handles coincident ends
    end_at[static_cast<std::size_t>(k)] = e;
    cell[e] = k;
  }

  const double gap2 = gap_bridge * gap_bridge;
  ConeTables cones;
  std::vector<std::uint32_t> table_of(ne, 0);
  // A table costs a word or so per offset of the box: pixel chains have a few hundred distinct
  // tangents, but chains given as any points can have one per end, and their tables would
  // outgrow the ends many times over. Past a budget the grid takes over (the same joins).
  const std::size_t side_px = 2 * static_cast<std::size_t>(reach) + 1;
  const std::size_t table_budget = 16 * joinable.size() + (std::size_t{1} << 22);
  for (std::uint32_t e : joinable) {
    table_of[e] = cones.table_for(tan[e], gap2, reach, cos_gate, pw);
    if (cones.tables.size() > std::numeric_limits<std::uint16_t>::max() ||
        cones.tables.size() * side_px * side_px > table_budget)
      return false;
  }
  std::vector<std::uint16_t> table_at(static_cast<std::size_t>(pw * ph), 0);
  for (std::uint32_t e : joinable) table_at[static_cast<std::size_t>(cell[e])] = static_cast<std::uint16_t>(table_of[e]);
  const double* back_c = cones.all.data();
  const std::uint64_t* back_passes = cones.passes.data();
  const std::size_t box = cones.box, words = cones.words;

  // One bit per padded pixel: an end lies there and is not consumed yet. Probes read these
  // bits (a small array that stays in cache) before anything else.
  // Padded by a cone row's words and one more: a row read may run past the last pixel.
  const std::size_t row_words = (2 * static_cast<std::size_t>(reach) + 1 + 63) / 64;
  std::vector<std::uint64_t> live(static_cast<std::size_t>((pw * ph + 63) / 64) + row_words + 1, 0);
  auto set_live = [&](std::int64_t k, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << (k & 63);
    std::uint64_t& w = live[static_cast<std::size_t>(k >> 6)];
    w = on ? (w | bit) : (w & ~bit);
  };
  for (std::uint32_t e : joinable) set_live(cell[e], true);

  // The candidate between e and the live end at cone offset o, if there is one.
  auto candidate_at = [&](std::uint32_t e, const ConeOffset& o, Candidate& out) {
    const std::int64_t k = cell[e] + o.delta;
    if (!((live[static_cast<std::size_t>(k >> 6)] >> (k & 63)) & 1)) return false;
    const std::size_t tf = table_at[static_cast<std::size_t>(k)];
    if (!((back_passes[tf * words + o.back / 64] >> (o.back % 64)) & 1)) return false;  // cf < cos_gate
    const std::uint32_t f = end_at[static_cast<std::size_t>(k)];
    if (f / 2 == e / 2) return false;
    // = tan[f].x * -o.ux + tan[f].y * -o.uy, computed once per table
    const double cf = back_c[tf * box + o.back];
    if (e < f)
      out = {(2.0 - o.c) - cf, o.cn, e, f};
    else
      out = {(2.0 - cf) - o.c, o.cn, f, e};
    return true;
  };
  // An end's first candidate: its cone is scanned, largest c_e first, until no later offset can
  // beat the best candidate found.
  auto first_of = [&](std::uint32_t e, Candidate& best) {
    bool found = false;
    Candidate c;
    for (const ConeOffset& o : cones.tables[table_of[e]]) {
      if (found && (1.0 - o.c) - kBoundSlack > best.mis) break;
      if (candidate_at(e, o, c) && (!found || c < best)) {
        best = c;
        found = true;
      }
    }
    return found;
  };

  auto owner = [](const Candidate& c) { return (c.b & kOwnerB) ? (c.b & ~kOwnerB) : c.a; };
  auto plain = [](Candidate c) {
    c.b &= ~kOwnerB;
    return c;
  };
  auto tagged = [&](Candidate c, std::uint32_t e) {
    if (c.b == e) c.b |= kOwnerB;
    return c;
  };
  auto less = [&](const Candidate& l, const Candidate& r) { return plain(l) < plain(r); };

  std::vector<Candidate> firsts;
  firsts.reserve(joinable.size());
  // In pixel order rather than id order: neighbouring ends probe the same few rows. The
  // order is free, as the firsts are sorted next.
  for (std::size_t wi = 0; wi < live.size(); ++wi)
    for (std::uint64_t w = live[wi]; w != 0; w &= w - 1) {
      const std::uint32_t e = end_at[wi * 64 + static_cast<std::size_t>(std::countr_zero(w))];
      Candidate c;
      if (first_of(e, c)) firsts.push_back(tagged(c, e));
    }
  std::sort(firsts.begin(), firsts.end(), less);

  // The 64 live-end bits from padded pixel p on.
  auto live_bits = [&](std::int64_t p) {
    const auto q = static_cast<std::size_t>(p >> 6);
    const int sh = static_cast<int>(p & 63);
    return sh == 0 ? live[q] : (live[q] >> sh) | (live[q + 1] << (64 - sh));
  };
  // Every candidate of e with a live partner, found by masking the live bits under e's cone row
  // by row, so empty and consumed pixels cost nothing.
  const int side = 2 * reach + 1;
  auto sweep = [&](std::uint32_t e, auto&& take) {
    const std::uint32_t t = table_of[e];
    const std::uint64_t* rowm = cones.rows.data() + static_cast<std::size_t>(t) * side * cones.wpr;
    const std::uint16_t* rk = cones.rank.data() + static_cast<std::size_t>(t) * box;
    const std::vector<ConeOffset>& tab = cones.tables[t];
    for (int r = 0; r < side; ++r) {
      const std::int64_t start = cell[e] + static_cast<std::int64_t>(r - reach) * pw - reach;
      for (std::size_t j = 0; j < cones.wpr; ++j) {
        std::uint64_t m = rowm[static_cast<std::size_t>(r) * cones.wpr + j];
        if (m == 0) continue;
        for (m &= live_bits(start + static_cast<std::int64_t>(64 * j)); m != 0; m &= m - 1) {
          const std::size_t col = 64 * j + static_cast<std::size_t>(std::countr_zero(m));
          Candidate c;
          if (candidate_at(e, tab[rk[static_cast<std::size_t>(r) * side + col]], c)) take(c);
        }
      }
    }
  };

  // On its first refusal an end's remaining candidates with live partners are listed and
  // sorted once, as the range [pos, end) of `pool`; those refused by then are dropped as they
  // come up, without going through the merge.
  std::vector<Candidate> pool;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rest(ne, {0, 0});
  std::vector<std::uint8_t> listed(ne, 0);
  auto next_of = [&](std::uint32_t e, const Candidate& refused, Candidate& out) {
    if (!listed[e]) {
      listed[e] = 1;
      const auto begin = static_cast<std::uint32_t>(pool.size());
      sweep(e, [&](const Candidate& c) {
        if (refused < c) pool.push_back(c);
      });
      std::sort(pool.begin() + begin, pool.end());
      rest[e] = {begin, static_cast<std::uint32_t>(pool.size())};
    }
    auto& [pos, end] = rest[e];
    while (pos < end) {
      const Candidate& c = pool[pos++];
      if (joiner.consumed[c.a] || joiner.consumed[c.b] || joiner.find(c.a / 2) == joiner.find(c.b / 2)) continue;
      out = tagged(c, e);
      return true;
    }
    return false;
  };

  auto heap_greater = [&](const Candidate& l, const Candidate& r) { return less(r, l); };
  std::vector<Candidate> heap;
  std::size_t i = 0;
  while (i < firsts.size() || !heap.empty()) {
    Candidate top;
    if (heap.empty() || (i < firsts.size() && less(firsts[i], heap.front()))) {
      // The firsts come in key order, scattered over the image: fetch ahead what a later one
      // reads (its ends' flags and chains, and the cone rows a refusal sweeps).
      if (i + 2 * kAhead < firsts.size()) {
        const Candidate& far = firsts[i + 2 * kAhead];
        prefetch(&cell[owner(far)]);
        prefetch(&joiner.consumed[far.a]);
        prefetch(&joiner.consumed[far.b & ~kOwnerB]);
      }
      if (i + kAhead < firsts.size()) {
        const Candidate& near = firsts[i + kAhead];
        prefetch(&joiner.parent[near.a / 2]);
        prefetch(&joiner.parent[(near.b & ~kOwnerB) / 2]);
        const std::int64_t k0 = cell[owner(near)] - reach * pw - reach;
        for (int r = 0; r < side; ++r) {
          const std::int64_t k = k0 + r * pw;
          prefetch(&live[static_cast<std::size_t>(k >> 6)]);
          prefetch(&table_at[static_cast<std::size_t>(k)]);
        }
      }
      top = firsts[i++];
    } else {
      std::pop_heap(heap.begin(), heap.end(), heap_greater);
      top = heap.back();
      heap.pop_back();
    }
    const std::uint32_t e = owner(top);
    if (joiner.consumed[e]) continue;
    const Candidate c = plain(top);
    if (joiner.offer(c)) {
      set_live(cell[c.a], false);
      set_live(cell[c.b], false);
      continue;
    }
    Candidate nxt;
    if (next_of(e, c, nxt)) {
      heap.push_back(nxt);
      std::push_heap(heap.begin(), heap.end(), heap_greater);
    }
  }
  return true;
}

}  // namespace

std::vector<Path> stitch_chains(std::vector<ChainEnds> chains, double gap_bridge, double cos_gate,
                                StitchSearch search) {
  const std::size_t n = chains.size();
  const std::size_t ne = 2 * n;
  std::vector<cv::Point2d> pts(ne), tan(ne);
  std::vector<std::uint32_t> joinable;
  joinable.reserve(ne);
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
  for (const ChainEnds& c : chains)
    for (const cv::Point2d& p : {c.head, c.tail, c.head_ref, c.tail_ref})
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) throw std::invalid_argument("chain coordinates must be finite");
  // Ends and tangents are all the searches read: the chains' own records go before they start
  // (on a dense skeleton they are a good part of the peak).
  std::vector<ChainEnds>().swap(chains);
  if (!joinable.empty()) {
    if (std::isnan(gap_bridge)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(gap_bridge)) throw std::invalid_argument("gap_bridge must be finite");
  }

  Joiner joiner(n);
  const bool pixels = search == StitchSearch::automatic || search == StitchSearch::raster;
  if (!pixels || !join_by_raster(pts, tan, joinable, gap_bridge, cos_gate, search == StitchSearch::raster, joiner))
    join_by_grid(pts, tan, joinable, gap_bridge, cos_gate, search == StitchSearch::bounded, joiner);
  const std::vector<std::uint32_t>& join_of = joiner.join_of;
  constexpr std::uint32_t kFree = Joiner::kFree;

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
