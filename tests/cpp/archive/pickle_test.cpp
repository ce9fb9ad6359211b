#include "core/archive/pickle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/torch_files.hpp"

namespace qa = quorel::archive;
namespace qt = quorel::testing;

namespace {

qa::Pickle parse(const std::string& s) {
  return qa::parse_pickle({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::string err(const std::string& s) {
  try {
    parse(s);
  } catch (const qa::PickleError& e) {
    return e.what();
  }
  return "";
}

// A byte string literal with its NULs.
template <std::size_t N>
std::string B(const char (&lit)[N]) {
  return std::string(lit, N - 1);
}

}  // namespace

// Bytes as Python's pickle.dumps(..., protocol=2) writes them.
TEST(Pickle, ReadsPlainData) {
  // {'a': [1, -2, 3.5, None, True], 'b': (b'x', 'é'), 300: 70000}
  const std::string s = B("\x80\x02\x7d\x71\x00\x28\x58\x01\x00\x00\x00\x61\x71\x01\x5d\x71\x02\x28\x4b\x01\x4a\xfe\xff\xff\xff\x47\x40\x0c\x00\x00\x00\x00\x00\x00\x4e\x88\x65\x58\x01\x00\x00\x00\x62\x71\x03\x63\x5f\x63\x6f\x64\x65\x63\x73\x0a\x65\x6e\x63\x6f\x64\x65\x0a\x71\x04\x58\x01\x00\x00\x00\x78\x71\x05\x58\x06\x00\x00\x00\x6c\x61\x74\x69\x6e\x31\x71\x06\x86\x71\x07\x52\x71\x08\x58\x02\x00\x00\x00\xc3\xa9\x71\x09\x86\x71\x0a\x4d\x2c\x01\x4a\x70\x11\x01\x00\x75\x2e");
  const qa::Pickle p = parse(s);
  const qa::Node& d = p.at(p.root);
  ASSERT_EQ(d.kind, qa::Kind::Dict);
  ASSERT_EQ(d.items.size(), 6u);
  const qa::Node& list = p.at(d.items[1]);
  ASSERT_EQ(list.kind, qa::Kind::List);
  ASSERT_EQ(list.items.size(), 5u);
  EXPECT_EQ(p.at(list.items[0]).i, 1);
  EXPECT_EQ(p.at(list.items[1]).i, -2);
  EXPECT_EQ(p.at(list.items[2]).f, 3.5);
  EXPECT_EQ(p.at(list.items[3]).kind, qa::Kind::None);
  EXPECT_TRUE(p.at(list.items[4]).flag);
  // Protocol 2 writes bytes as a call of _codecs.encode: recorded as a call, never made.
  const qa::Node& tup = p.at(d.items[3]);
  const qa::Node& call = p.at(tup.items[0]);
  ASSERT_EQ(call.kind, qa::Kind::Call);
  const qa::Global& g = p.global(p.at(p.call(call).callee));
  EXPECT_EQ(std::string(g.module) + "." + std::string(g.name), "_codecs.encode");
  EXPECT_EQ(p.at(tup.items[1]).text, "\xc3\xa9");
  EXPECT_EQ(p.at(d.items[4]).i, 300);
  EXPECT_EQ(p.at(d.items[5]).i, 70000);
}

TEST(Pickle, ObjectsHoldOneStateAndNothingRuns) {
  // NEWOBJ of a class with no arguments, then BUILD {'x': 1}: one object, its state in its slot.
  const std::string one = B("\x80\x02" "cm\nC\n)\x81}X\x01\x00\x00\x00xK\x01sb.");
  const qa::Pickle p = parse(one);
  const qa::Node& obj = p.at(p.root);
  ASSERT_EQ(obj.kind, qa::Kind::Object);
  EXPECT_EQ(p.global(p.at(p.call(obj).callee)).name, "C");
  EXPECT_EQ(p.at(p.call(obj).state).kind, qa::Kind::Dict);
  // A second BUILD (how a planted __setstate__ would be called) is refused.
  EXPECT_EQ(err("\x80\x02" "cm\nC\n)\x81}b}b."), "BUILD sets the state of one object twice (at byte 12)");
}

// A frame that holds exactly the rest, as pickle.dumps(..., protocol=4) writes it, reads.
// A budget of values: a payload of many empty lists is refused as it is read; one of a few large
// texts (files stored as bytes) is not, however large.
TEST(Pickle, ABudgetOfValuesBoundsWhatIsBuilt) {
  auto with_budget = [](const std::string& s, std::size_t n) {
    return qa::parse_pickle({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, n);
  };
  const std::string lists = "\x80\x02(" + std::string(1000, ']') + "l.";
  EXPECT_NO_THROW(with_budget(lists, 1001));
  try {
    with_budget(lists, 100);
    FAIL() << "no error";
  } catch (const qa::PickleError& e) {
    EXPECT_NE(std::string(e.what()).find("the pickle holds more than 100 values"), std::string::npos) << e.what();
  }
  const std::string big(5u << 20, 'x');
  std::string text = "\x80\x02X";
  for (int i = 0; i < 4; ++i) text += static_cast<char>((big.size() >> (8 * i)) & 0xff);
  text += big + ".";
  EXPECT_NO_THROW(with_budget(text, 1001));  // 5 MiB, one value
}

TEST(Pickle, FramesThatFitAreRead) {
  const qa::Pickle p = parse(B("\x80\x04\x95\x02\x00\x00\x00\x00\x00\x00\x00N."));
  EXPECT_EQ(p.at(p.root).kind, qa::Kind::None);
}

TEST(Pickle, RefusesMalformedAndCodeRunningOpcodes) {
  const std::pair<const char*, std::string> cases[] = {
      {"the pickle ends before its STOP opcode", B("\x80\x02K\x01")},
      {"the pickle is truncated", B("\x80\x02X\xff\x00\x00\x00" "ab")},
      {"the pickle pops an empty stack", "\x80\x02" "0."},
      {"which was never stored", "\x80\x02h\x05."},
      {"the opcode INST, which calls a class", "\x80\x02(im\nC\n."},
      {"the opcode OBJ, which calls a class", "\x80\x02(cm\nC\no."},
      {"an extension-registry opcode (EXT)", "\x80\x02\x82\x01."},
      {"an integer wider than 64 bits", "\x80\x02\x8a\x09\x01\x01\x01\x01\x01\x01\x01\x01\x01."},
      {"the pickle leaves 2 values", "\x80\x02K\x01K\x02."},
      {"REDUCE with arguments that are no tuple", "\x80\x02" "cm\nf\nK\x01R."},
      {"SETITEM on something that is no mapping", "\x80\x02]K\x01K\x02s."},
      {"APPEND to something that is no list", "\x80\x02}K\x01" "a."},
      {"the unsupported pickle opcode 0xff", "\x80\x02\xff."},
      {"an unknown pickle protocol", "\x80\x09N."},
      // Python's unpickler reads a frame whole before its opcodes: one longer than the data.
      {"a frame runs past its end", B("\x80\x04\x95\x03\x00\x00\x00\x00\x00\x00\x00N.")},
      {"a frame runs past its end", B("\x80\x04\x95\xff\xff\xff\xff\xff\xff\xff\xffN.")},
  };
  for (const auto& [says, bytes] : cases) {
    const std::string got = err(bytes);
    EXPECT_NE(got.find(says), std::string::npos) << says << " <- " << got;
  }
}

TEST(Pickle, SharedAndSelfReferringValuesStayIndices) {
  // l = []; l.append(l): the memo hands back the same node; no copy, no endless walk.
  const qa::Pickle p = parse(B("\x80\x02]q\x00h\x00\x61."));
  const qa::Node& l = p.at(p.root);
  ASSERT_EQ(l.items.size(), 1u);
  EXPECT_EQ(l.items[0], p.root);
}

// A pickle of a few megabytes of one-byte values: immutable ones are one shared node each, and
// a node stays small, so the reader's memory is a small multiple of the input.
TEST(Pickle, MemoryStaysASmallMultipleOfTheInput) {
  static_assert(sizeof(qa::Node) <= 24);
  const std::size_t n = 1 << 20;
  struct Case {
    const char* name;
    std::string value;      // one value's opcodes
    std::size_t max_nodes;  // nodes the whole list may take
  };
  const Case cases[] = {
      {"None", "N", 2},
      {"True", "\x88", 2},
      {"False (protocol 0)", "I00\n", 2},
      {"the empty tuple", ")", 2},
      {"an empty tuple from a mark", "(t", 2},
      {"a small int", "K\x07", 2},
      {"an empty list", "]", n + 1},  // mutable: one node each
  };
  for (const Case& c : cases) {
    std::string s = "\x80\x04(";
    s.reserve(3 + n * c.value.size() + 2);
    for (std::size_t k = 0; k < n; ++k) s += c.value;
    s += "l.";
    const qa::Pickle p = parse(s);
    EXPECT_EQ(p.at(p.root).items.size(), n) << c.name;
    EXPECT_LE(p.nodes.size(), c.max_nodes) << c.name;
  }
}

// Texts are views into the pickle's one copy of its input: a long name used by many
// STACK_GLOBALs is never copied.
TEST(Pickle, TextsAreViewsNotCopies) {
  const std::string module(256 << 10, 'm');
  std::string s = "\x80\x04(";
  s += "X" + std::string("\x00\x00\x04\x00", 4) + module + "\x94";  // memo 0
  s += "\x8c\x01n\x94";                                              // memo 1
  for (int k = 0; k < 10000; ++k) s += std::string("h\x00h\x01\x93", 5);
  s += "l.";
  const qa::Pickle p = parse(s);
  ASSERT_EQ(p.globals.size(), 10000u);
  for (const qa::Global& g : p.globals) {
    EXPECT_EQ(g.module.data(), p.globals[0].module.data());
    EXPECT_EQ(g.module.size(), module.size());
  }
}

// Item lists gathered by many appends come out whole and in order, however the appends to
// different containers interleave.
TEST(Pickle, InterleavedAppendsKeepTheirOrder) {
  // a = []; b = []; a.append(1); b.append(2); a.append(3); b.append(4); (a, b)
  qt::PickleWriter w;
  w.op(']').put(0).op('0').op(']').put(1).op('0');
  for (int k = 1; k <= 4; ++k) w.get(k % 2 ? 0 : 1).integer(k).op('a').op('0');
  w.get(0).get(1).op('\x86').stop();
  const qa::Pickle p = parse(w.b);
  const qa::Node& t = p.at(p.root);
  ASSERT_EQ(t.items.size(), 2u);
  const qa::Node& a = p.at(t.items[0]);
  const qa::Node& b = p.at(t.items[1]);
  ASSERT_EQ(a.items.size(), 2u);
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_EQ(p.at(a.items[0]).i, 1);
  EXPECT_EQ(p.at(a.items[1]).i, 3);
  EXPECT_EQ(p.at(b.items[0]).i, 2);
  EXPECT_EQ(p.at(b.items[1]).i, 4);
}

// A memo key far beyond the input's size is kept without sizing anything by it.
TEST(Pickle, FarMemoKeysAreKept) {
  qt::PickleWriter w;
  w.integer(5).put(0xFFFFFFFFu).op('0').get(0xFFFFFFFFu).stop();
  const qa::Pickle p = parse(w.b);
  EXPECT_EQ(p.at(p.root).i, 5);
}
