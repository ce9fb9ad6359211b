/*
 * Checks a SHA-1 hasher against known digests and then the split of items into training and
 * validation. A name is reduced to a key, key and seed give a fixed number, and items whose number
 * is below the ratio go to validation. When that would leave one side empty, the key group nearest
 * to it changes side.
 */
#include "core/split/split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/crypto/sha1.hpp"

namespace qs = quorel::split;

namespace {

struct Sides {
  std::vector<std::string> train, val;
};

// Sorts the names by the flags of assign, one per name and nonzero for validation, keeping their
// order on both sides.
Sides split(const std::vector<std::string>& names, double ratio, const std::string& seed = "42") {
  const std::vector<char> is_val = qs::assign(names, seed, ratio);
  Sides s;
  for (size_t i = 0; i < names.size(); ++i) (is_val[i] ? s.val : s.train).push_back(names[i]);
  return s;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(Sha1, KnownVectors) {
  quorel::crypto::Sha1 h;
  auto hex = [](const quorel::crypto::Sha1Digest& d) {
    static constexpr char k[] = "0123456789abcdef";
    std::string s;
    // High four bits first: 0xa9 gives "a9".
    for (auto b : d) s += {k[b >> 4], k[b & 15]};
    return s;
  };
  EXPECT_EQ(hex(h.digest("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(h.digest("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // The hasher is reusable and parts concatenate.
  const std::string_view parts[] = {"a", "", "bc"};
  EXPECT_EQ(hex(h.digest(parts)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SplitKey, Rules) {
  // Backslashes become slashes. An absolute path then keeps only what follows its last slash,
  // which is nothing for "/data/dir/"; a relative one stays whole, with its dots, double slashes
  // and spaces.
  const std::pair<std::string, std::string> cases[] = {
      {"sub\\a.jpg", "sub/a.jpg"},
      {"sub/a.jpg", "sub/a.jpg"},
      {"/data/set/a.jpg", "a.jpg"},
      {"C:\\data\\a.jpg", "a.jpg"},
      {"c:/x/a.jpg", "a.jpg"},
      {"\\\\server\\share\\a.jpg", "a.jpg"},  // UNC path
      {"C:a.jpg", "C:a.jpg"},                  // drive-relative: no slash after the colon
      {"1:/a.jpg", "1:/a.jpg"},                // not a drive letter
      {"/data/dir/", ""},
      {"./x/../a.jpg", "./x/../a.jpg"},
      {" a.jpg ", " a.jpg "},
      {"x//a.jpg", "x//a.jpg"},
      {"", ""},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(qs::split_key(name), key) << name;
}

TEST(UnitValue, WorkedValues) {
  const std::pair<const char*, double> cases[] = {
      {"a.jpg", 0.3086}, {"b.jpg", 0.6242}, {"c.jpg", 0.9591}, {"d.jpg", 0.2837},
      {"e.jpg", 0.5223}, {"img_001.jpg", 0.1204}, {"img_002.jpg", 0.1721}, {"img_003.jpg", 0.5875},
  };
  // Half a unit of the fourth decimal, to which the table is rounded.
  for (const auto& [key, u] : cases) EXPECT_NEAR(qs::unit_value(key, "42"), u, 5e-5) << key;
  EXPECT_NEAR(qs::unit_value("a.jpg", "42"), 0.30857, 5e-6);
  EXPECT_NE(qs::unit_value("a.jpg", "43"), qs::unit_value("a.jpg", "42"));
}

TEST(Assign, WorkedTable) {
  struct Case {
    Names names;
    double ratio;
    Names train, val;
  };
  // In the first row 0.1204 and 0.1721 are below 0.2. In the second no value is, so the smallest,
  // d.jpg at 0.2837, moves to validation; in the third all are below 1.0, so the largest, c.jpg at
  // 0.9591, moves to training. In the fourth both paths have the key a.jpg and move together.
  const Case cases[] = {
      {{"img_001.jpg", "img_002.jpg", "img_003.jpg"}, 0.2, {"img_003.jpg"}, {"img_001.jpg", "img_002.jpg"}},
      {{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}, 0.2, {"a.jpg", "b.jpg", "c.jpg", "e.jpg"}, {"d.jpg"}},
      {{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}, 1.0, {"c.jpg"}, {"a.jpg", "b.jpg", "d.jpg", "e.jpg"}},
      {{"a.jpg", "/other/a.jpg", "b.jpg"}, 0.2, {"b.jpg"}, {"a.jpg", "/other/a.jpg"}},
      {{"a.jpg", "/mnt/a.jpg"}, 0.2, {"/mnt/a.jpg"}, {"a.jpg"}},
  };
  for (const Case& c : cases) {
    const Sides s = split(c.names, c.ratio);
    EXPECT_EQ(s.train, c.train);
    EXPECT_EQ(s.val, c.val);
  }
}

TEST(Assign, SmallAndDegenerateInputs) {
  EXPECT_TRUE(qs::assign({}, "42", 0.2).empty());
  // One item cannot fill both sides; at ratio 0 it goes to validation.
  EXPECT_EQ(qs::assign(Names{"a.jpg"}, "42", 0.0), std::vector<char>{1});

  // Ratio 0, negative or NaN: only the smallest key group goes to validation.
  for (double r : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    // No value is below these ratios, and comparing with NaN is false.
    const Sides s = split({"a.jpg", "b.jpg", "d.jpg", "/y/d.jpg", "e.jpg"}, r);
    EXPECT_EQ(s.val, (Names{"d.jpg", "/y/d.jpg"})) << r;
  }
  // Above every value: only the largest key group goes to training.
  const Sides big = split({"c.jpg", "a.jpg", "C:\\z\\c.jpg"}, 2.0);
  EXPECT_EQ(big.train, (Names{"c.jpg", "C:\\z\\c.jpg"}));
  // All one key: the earliest item alone changes side.
  const Sides same = split({"a.jpg", "/p/a.jpg", "D:\\a.jpg"}, 0.0);
  EXPECT_EQ(same.val, (Names{"a.jpg"}));
}

TEST(Assign, StrictComparisonAtTheUnitValue) {
  // A value equal to the ratio stays in training; the next larger double lets b.jpg through.
  const double u = qs::unit_value("b.jpg", "42");
  const Sides at = split({"a.jpg", "b.jpg", "c.jpg"}, u);
  EXPECT_EQ(at.val, (Names{"a.jpg"}));
  const Sides above = split({"a.jpg", "b.jpg", "c.jpg"}, std::nextafter(u, 1.0));
  EXPECT_EQ(above.val, (Names{"a.jpg", "b.jpg"}));
}

// Filling an empty side does look at the whole list, so this holds only while both sides get items
// without it.
TEST(Assign, SidesDoNotDependOnOtherItems) {
  Names names;
  for (int i = 0; i < 200; ++i) names.push_back("dir/img_" + std::to_string(i) + ".png");
  const std::vector<char> base = qs::assign(names, "7", 0.25);
  Names more = names;
  // Puts a new name at every third place, so old items change position as well as company.
  for (int i = 0; i < 50; ++i) more.insert(more.begin() + i * 3, "new_" + std::to_string(i) + ".png");
  const std::vector<char> grown = qs::assign(more, "7", 0.25);
  for (size_t i = 0; i < names.size(); ++i) {
    // Ends for each name, since all the old ones are still in the longer list.
    size_t j = 0;
    while (more[j] != names[i]) ++j;
    EXPECT_EQ(grown[j], base[i]) << names[i];
  }
}
