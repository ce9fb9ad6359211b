#include "core/archive/pickle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qa = quorel::archive;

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
