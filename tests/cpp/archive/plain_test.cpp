#include "core/archive/plain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qa = quorel::archive;

namespace {

struct Tree {
  qa::Pickle p;
  qa::NodeId i(std::int64_t v) { return p.add_int(v); }
  qa::NodeId s(const std::string& v) { return p.add_text(qa::Kind::Str, v); }
  qa::NodeId seq(qa::Kind k, std::vector<qa::NodeId> items) { return p.add_seq(k, items); }
  qa::NodeId list(std::vector<qa::NodeId> items) { return seq(qa::Kind::List, std::move(items)); }
};

// The refusal of checking `v` ("" when it passes).
std::string refusal(qa::PlainChecker& c, qa::NodeId v) {
  try {
    c.check(v, [] { return std::string("x"); });
  } catch (const qa::PlainError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(PlainData, TextMustBeUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},       {"\xc3\xa9t\xc3\xa9", true}, {"\xff", false}, {"\xc3", false},
      {"\xed\xa0\x80", true},  // a lone surrogate, as Python pickles it ("surrogatepass")
  };
  for (const auto& [text, ok] : cases) {
    Tree t;
    const qa::NodeId v = t.list({t.s(text)});
    qa::PlainChecker c(t.p);
    EXPECT_EQ(refusal(c, v), ok ? "" : "x holds a text that is not UTF-8") << text;
  }
  // Text that must encode strictly refuses the surrogate too.
  Tree t;
  const qa::NodeId surrogate = t.s("\xed\xa0\x80");
  qa::PlainChecker strict(t.p, {32, 0, 0, false});
  EXPECT_EQ(refusal(strict, surrogate), "x holds a text that is not UTF-8");
}

// Every reference to a shared value counts again: a list holding the same list twice, twenty
// levels deep, is 21 nodes but 2^21 values to whatever walks the objects built from it.
TEST(PlainData, LimitsCountSharedValuesAtEachUse) {
  Tree t;
  qa::NodeId v = t.s(std::string(100, 'a'));
  for (int k = 0; k < 20; ++k) v = t.list({v, v});
  qa::PlainChecker loose(t.p, {32});
  EXPECT_EQ(refusal(loose, v), "");
  qa::PlainChecker by_values(t.p, {32, 1u << 20, 0});
  EXPECT_NE(refusal(by_values, v).find("x holds more than 1048576 values"), std::string::npos);
  qa::PlainChecker by_bytes(t.p, {32, 0, 50u << 20});
  EXPECT_NE(refusal(by_bytes, v).find("x holds more than 52428800 bytes"), std::string::npos);
  // The limits count across calls: the second use of a checked value still costs.
  Tree u;
  const qa::NodeId big = u.list(std::vector<qa::NodeId>(600, u.i(1)));
  qa::PlainChecker twice(u.p, {32, 1000, 0});
  EXPECT_EQ(refusal(twice, big), "");
  EXPECT_NE(refusal(twice, big).find("more than 1000 values"), std::string::npos);
}

// A node beyond plain data is what the reader says it stands for: a container whose items are
// checked like any other (hashable where a set needs them), a leaf, or a refusal in its words.
TEST(PlainData, OtherNodesStandForWhatTheReaderSays) {
  Tree t;
  const qa::NodeId inner = t.list({t.i(1)});
  const qa::NodeId as_set = t.p.add_global("builtins", "set");
  const qa::NodeId as_leaf = t.p.add_global("builtins", "bytes");
  const qa::NodeId refused = t.p.add_global("os", "system");
  const std::vector<qa::NodeId> members = {inner};
  auto other = [&](qa::NodeId id, const qa::Node&) -> qa::Stands {
    if (id == as_set) return {qa::Kind::Set, members};
    if (id == as_leaf) return {qa::Kind::Bytes, {}, 10};
    return {qa::Kind::None, {}, 0, " holds a call"};
  };
  const qa::NodeId in_set = t.list({as_set}), in_call = t.list({refused}), leaf = t.list({as_leaf});
  qa::PlainChecker c(t.p, {32, 0, 15}, other);
  EXPECT_EQ(refusal(c, in_set), "x has a set member that is a list");
  EXPECT_EQ(refusal(c, in_call), "x holds a call");
  EXPECT_EQ(refusal(c, leaf), "");
  EXPECT_NE(refusal(c, leaf).find("more than 15 bytes"), std::string::npos);  // its 10 bytes, counted twice
  // Without a reader, a global is refused by its name, escaped.
  Tree g;
  const qa::NodeId named = g.list({g.p.add_global("os\x01", "system")});
  qa::PlainChecker bare(g.p);
  EXPECT_EQ(refusal(bare, named), "x names os\\x01.system");
}
