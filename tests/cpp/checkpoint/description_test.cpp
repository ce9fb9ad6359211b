/*
 * Checks that a model description read from a checkpoint is accepted only when it holds plain
 * data, known network blocks and numbers in range. No file is read: Tree builds the pickle nodes
 * in memory, check() applies one edit to a valid description and runs check_description on it, and
 * the refusal text, or an empty string, comes back for comparison. Other tests hand nodes to
 * check_plain directly or share one node many times, to show that the cost follows the number of
 * distinct nodes and not the number of paths.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/checkpoint/yolo_checkpoint.hpp"

namespace qa = quorel::archive;
namespace qc = quorel::checkpoint;

namespace {

// Builds pickle trees by hand: each call adds a node and returns its id.
struct Tree {
  // Owns all nodes. A NodeId has meaning only in the Tree that made it, so edits must build their
  // values with the Tree they are given.
  qa::Pickle p;
  qa::NodeId i(std::int64_t v) { return p.add_int(v); }
  qa::NodeId f(double v) { return p.add_float(v); }
  qa::NodeId s(const std::string& v) { return p.add_text(qa::Kind::Str, v); }
  qa::NodeId none() { return p.add(qa::Node{}); }
  qa::NodeId seq(qa::Kind k, std::vector<qa::NodeId> items) { return p.add_seq(k, items); }
  qa::NodeId list(std::vector<qa::NodeId> items) { return seq(qa::Kind::List, std::move(items)); }
  // A dict node is a flat sequence of key, value, key, value. Order is kept and repeated keys are
  // not merged.
  qa::NodeId dict(std::vector<std::pair<std::string, qa::NodeId>> kv) {
    std::vector<qa::NodeId> items;
    for (auto& [k, v] : kv) {
      items.push_back(s(k));
      items.push_back(v);
    }
    return seq(qa::Kind::Dict, std::move(items));
  }
  // Records a module and a name as pickle does for a class or function; nothing is imported or
  // called.
  qa::NodeId global(const std::string& module, const std::string& name) { return p.add_global(module, name); }
  // Follows the YOLO layout [from, repeats, module, args]. Here from is a single number; layers
  // with several inputs, like Concat and Detect below, are built by hand with a list.
  qa::NodeId layer(std::int64_t from, std::int64_t n, const std::string& m, std::vector<qa::NodeId> args) {
    return list({i(from), i(n), s(m), list(std::move(args))});
  }
};

// A small yolov8-like description; `edit` changes one thing before it is checked.
std::string check(const std::function<void(Tree&, std::vector<std::pair<std::string, qa::NodeId>>&)>& edit) {
  Tree t;
  // The order matters to the tests: the edit that removes the head erases entry 3, counting nc as
  // 0, so a new entry belongs after head. Detect takes the text "nc", a name the check accepts as
  // an argument, while "ch" is refused further down.
  std::vector<std::pair<std::string, qa::NodeId>> top = {
      {"nc", t.i(2)},
      {"scales", t.dict({{"n", t.list({t.f(0.33), t.f(0.25), t.i(1024)})}})},
      {"backbone", t.list({t.layer(-1, 1, "Conv", {t.i(64), t.i(3), t.i(2)}),
                           t.layer(-1, 3, "C2f", {t.i(128), t.s("True")}),
                           t.layer(-1, 1, "SPPF", {t.i(1024), t.i(5)})})},
      {"head", t.list({t.layer(-1, 1, "nn.Upsample", {t.s("None"), t.i(2), t.s("nearest")}),
                       t.list({t.list({t.i(-1), t.i(1)}), t.i(1), t.s("Concat"), t.list({t.i(1)})}),
                       t.list({t.list({t.i(2), t.i(3)}), t.i(1), t.s("Detect"), t.list({t.s("nc")})})})},
      {"scale", t.s("n")},
      {"yaml_file", t.s("yolov8n.yaml")},
      {"channels", t.i(3)},
  };
  // The edit has to come before the dict is built, because dict copies the pairs into nodes and
  // later changes to top would have no effect.
  edit(t, top);
  const qa::NodeId root = t.dict(top);
  try {
    // Only a CheckpointError counts as a refusal; another exception passes through and fails the
    // test.
    qc::check_description(t.p, root);
  } catch (const qc::CheckpointError& e) {
    return e.what();
  }
  return "";
}

// Replaces the value in place, so the entry keeps its position, or appends the key if it is new.
// The Tree is unused.
void set(Tree&, std::vector<std::pair<std::string, qa::NodeId>>& top, const std::string& key, qa::NodeId v) {
  for (auto& kv : top)
    if (kv.first == key) {
      kv.second = v;
      // Without this return the key would also be appended and appear twice.
      return;
    }
  top.emplace_back(key, v);
}

}  // namespace

TEST(Description, AGenuineOnePasses) {
  EXPECT_EQ(check([](Tree&, auto&) {}), "");
  // Blanks around the text and a plain number as argument are allowed.
  for (const char* act : {"nn.SiLU()", "torch.nn.ReLU()", " nn.LeakyReLU(0.1) "})
    EXPECT_EQ(check([&](Tree& t, auto& top) { set(t, top, "activation", t.s(act)); }), "") << act;
}

TEST(Description, AnythingThatCouldNameCodeIsRefused) {
  using Edit = std::function<void(Tree&, std::vector<std::pair<std::string, qa::NodeId>>&)>;
  // Each case pairs part of the expected message with the edit that causes it. Activation, module
  // and argument texts matter because Ultralytics' parser evaluates or looks up such text as
  // Python, so each must match a known name or a literal exactly. The type counts as well:
  // width_multiple as the text "2" is refused although the number 2 lies in (0, 4]. An unknown key
  // such as 'extra' is checked too, and a global inside it is named in the message.
  const std::pair<const char*, Edit> cases[] = {
      {"refused at 'activation': the activation '__import__(\"os\").system(\"x\")' is not one of the known ones",
       [](Tree& t, auto& top) { set(t, top, "activation", t.s("__import__(\"os\").system(\"x\")")); }},
      {"refused at 'activation': the activation 'nn.SiLU(); x' is not one of the known ones",
       [](Tree& t, auto& top) { set(t, top, "activation", t.s("nn.SiLU(); x")); }},
      {"refused at backbone layer 0: the module 'torch_safe_load' is not a known network block",
       [](Tree& t, auto& top) { set(t, top, "backbone", t.list({t.layer(-1, 1, "torch_safe_load", {t.s("x")})})); }},
      {"refused at backbone layer 0: the module 'TorchVision' is not a known network block",
       [](Tree& t, auto& top) { set(t, top, "backbone", t.list({t.layer(-1, 1, "TorchVision", {t.i(1)})})); }},
      {"refused at backbone layer 0: the module 'nn.Module' is not a known network block",
       [](Tree& t, auto& top) { set(t, top, "backbone", t.list({t.layer(-1, 1, "nn.Module", {})})); }},
      {"refused at backbone layer 0 (Conv): the argument 'ch' is not a literal",
       [](Tree& t, auto& top) { set(t, top, "backbone", t.list({t.layer(-1, 1, "Conv", {t.s("ch")})})); }},
      {"refused at backbone layer 0 (Conv): the argument '__import__('os')' is not a literal",
       [](Tree& t, auto& top) { set(t, top, "backbone", t.list({t.layer(-1, 1, "Conv", {t.s("__import__('os')")})})); }},
      {"refused at backbone layer 0 (Conv): an argument is not a literal",
       [](Tree& t, auto& top) {
         set(t, top, "backbone", t.list({t.layer(-1, 1, "Conv", {t.global("os", "system")})}));
       }},
      {"refused at backbone layer 0 (Conv): the number 1000000 is out of range",
       [](Tree& t, auto& top) { set(t, top, "backbone", t.list({t.layer(-1, 1, "Conv", {t.i(1000000)})})); }},
      {"refused at backbone layer 0: its repeat count is malformed",
       [](Tree& t, auto& top) { set(t, top, "backbone", t.list({t.layer(-1, 100000, "Conv", {t.i(8)})})); }},
      {"refused at backbone layer 0: its 'from' is malformed",
       [](Tree& t, auto& top) { set(t, top, "backbone", t.list({t.layer(-5, 1, "Conv", {t.i(8)})})); }},
      {"refused at 'scales': a scale has a number out of range",
       [](Tree& t, auto& top) { set(t, top, "scales", t.dict({{"n", t.list({t.f(0.3), t.f(1e6), t.i(8)})}})); }},
      {"refused at 'width_multiple': it is not a number in (0, 4]",
       [](Tree& t, auto& top) { set(t, top, "width_multiple", t.s("2")); }},
      {"its model description's 'extra' names os.system",
       [](Tree& t, auto& top) { set(t, top, "extra", t.list({t.global("os", "system")})); }},
      {"its model description has no backbone or head",
       [](Tree&, auto& top) { top.erase(top.begin() + 3); }},
  };
  for (const auto& [says, edit] : cases) {
    const std::string got = check(edit);
    // A search, not an equality test, because the table holds only the telling part of each
    // message.
    EXPECT_NE(got.find(says), std::string::npos) << says << " <- " << got;
  }
}

TEST(PlainData, SharedValuesAreCheckedOnce) {
  // A list holding the same list twice, forty levels deep: 2^40 paths, 40 distinct nodes. The
  // depth limit refuses it at once; at 30 levels the walk passes in linear time.
  for (int depth : {30, 40}) {
    // A fresh Tree for each depth, so nothing checked in one round can help the next.
    Tree t;
    qa::NodeId v = t.i(1);
    // Each round adds one node that holds the previous one twice: 30 rounds make 31 nodes but
    // 2^30, about a billion, paths.
    for (int k = 0; k < depth; ++k) v = t.list({v, v});
    // 30 and 40 lie on either side of the depth limit; this number only picks the expectation.
    if (depth <= 32) {
      EXPECT_NO_THROW(qc::check_plain(t.p, v, "x"));
    } else {
      EXPECT_THROW(qc::check_plain(t.p, v, "x"), qc::CheckpointError);
    }
  }
}

// Text that Ultralytics' parser turns into a number is a Python literal and within the range
// of numeric arguments.
TEST(Description, NumbersAsTextAreLiteralsInRange) {
  // An empty second text means accepted. The range includes both ends, -8192 and 8192. 1e309
  // overflows a double, yet it is reported as out of range and not as a bad literal. A leading
  // zero is fine in 00.5 but not in 007, as in Python. 1_0 and 0x10 are refused although Python
  // itself would read them.
  const std::pair<const char*, const char*> cases[] = {
      {"8192", ""},       {"-8192", ""},     {"0", ""},         {"0.5", ""},     {".5", ""},
      {"1.", ""},         {"1e3", ""},       {"+2", ""},        {"00.5", ""},    {"2.5E-3", ""},
      {"100000000", "the number '100000000' is out of range"},
      {"8193", "the number '8193' is out of range"},
      {"1e309", "the number '1e309' is out of range"},
      {"-9e9", "the number '-9e9' is out of range"},
      {"1e", "the argument '1e' is not a literal"},
      {"007", "the argument '007' is not a literal"},
      {"1_0", "the argument '1_0' is not a literal"},
      {"0x10", "the argument '0x10' is not a literal"},
      {"-", "the argument '-' is not a literal"},
      {".", "the argument '.' is not a literal"},
  };
  for (const auto& c : cases) {
    // A structured binding is not captured by the lambda (clang 14 refuses it): name the pair.
    const char* text = c.first;
    const char* says = c.second;
    const std::string got =
        check([&](Tree& t, auto& top) { set(t, top, "backbone", t.list({t.layer(-1, 1, "Conv", {t.s(text)})})); });
    // For accepted texts the whole result must be empty, since searching for an empty string would
    // succeed on any message.
    if (*says == 0) EXPECT_EQ(got, "") << text;
    else EXPECT_NE(got.find(std::string("refused at backbone layer 0 (Conv): ") + says), std::string::npos) << text << ": " << got;
  }
}

// A description entry with a long key is refused before the key is copied; one value shared by
// many entries is checked once.
TEST(Description, KeysAreShortAndSharedValuesCheckedOnce) {
  // 1 << 20 is the 1048576 bytes quoted in the message; the refusal gives the length instead of
  // the key.
  EXPECT_NE(check([](Tree& t, auto& top) { set(t, top, std::string(1 << 20, 'k'), t.i(1)); })
                .find("its model description has a key of 1048576 bytes, more than 256"),
            std::string::npos);
  // 20000 entries sharing one value that is 2^30 paths deep in sharing: linear all the same.
  EXPECT_EQ(check([](Tree& t, auto& top) {
              // The same NodeId goes into every entry, so the shared value exists once in the
              // tree.
              qa::NodeId v = t.i(1);
              for (int k = 0; k < 30; ++k) v = t.list({v, v});
              // The keys x0 to x19999 are new and distinct, so they are appended directly; set()
              // would search the whole list for each of them.
              for (int k = 0; k < 20000; ++k) top.emplace_back("x" + std::to_string(k), v);
            }),
            "");
  // Layers shared many times count as many layers.
  EXPECT_NE(check([](Tree& t, auto& top) {
              // One layer node listed 5000 times. Unlike the value checks, the limit of 1024
              // counts list entries and not distinct nodes, since each entry stands for a layer of
              // its own.
              const qa::NodeId l = t.layer(-1, 1, "Conv", {t.i(8)});
              set(t, top, "backbone", t.list(std::vector<qa::NodeId>(5000, l)));
            }).find("more than 1024 layers"),
            std::string::npos);
}
