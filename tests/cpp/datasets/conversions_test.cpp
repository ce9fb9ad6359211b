// Number conversions with the interpreter's rules, the JSON model and UTF-8 checking.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <string>
#include <limits>

#include "core/datasets/json.hpp"
#include "core/datasets/json_conv.hpp"
#include "core/datasets/pyconv.hpp"
#include "core/datasets/records.hpp"

namespace ds = quorel::datasets;
namespace json = quorel::datasets::json;

// Overflow and underflow in well-formed text count as values, not failures: "1e999" must give
// infinity and "1e-999" must give 0.0.
TEST(PyFloat, AcceptsWhatFloatAccepts) {
  struct Case {
    const char* text;
    double value;
  } ok[] = {{" 1.5 ", 1.5}, {"+2", 2}, {"-.5", -0.5}, {"5.", 5}, {"1e3", 1000}, {"1_000.2_5", 1000.25},
            {"\t7\n", 7}, {"1e999", std::numeric_limits<double>::infinity()}, {"1e-999", 0.0}};
  for (const auto& c : ok) {
    auto v = ds::parse_py_float(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // NaN never equals itself, so it needs isnan instead of a row in the table above.
  EXPECT_TRUE(std::isnan(*ds::parse_py_float("NaN")));
  EXPECT_EQ(*ds::parse_py_float("-Infinity"), -std::numeric_limits<double>::infinity());
  // An underscore may stand only between two digits: "1_000.2_5" reads as 1000.25, while "1__0",
  // "_1" and "1_" are refused.
  for (const char* bad : {"", " ", "1,5", "0x10", "1__0", "_1", "1_", "e5", ".", "1e", "640px", "1 2", "--1", "in f"})
    EXPECT_FALSE(ds::parse_py_float(bad).has_value()) << bad;
}

TEST(PyInt, ParsesDecimalTextAndRefusesOverflowSafely) {
  std::int64_t v = 0;
  EXPECT_EQ(ds::parse_py_int(" 640 ", v), ds::IntParse::ok);
  EXPECT_EQ(v, 640);
  EXPECT_EQ(ds::parse_py_int("-0_7", v), ds::IntParse::ok);
  EXPECT_EQ(v, -7);
  // The magnitude here is 2^63, one more than the largest int64, so a parser that builds a
  // positive int64 and then negates it would fail. The same digits without the sign are out of
  // range.
  EXPECT_EQ(ds::parse_py_int("-9223372036854775808", v), ds::IntParse::ok);
  EXPECT_EQ(v, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ds::parse_py_int("9223372036854775808", v), ds::IntParse::out_of_range);
  EXPECT_EQ(ds::parse_py_int("99999999999999999999999", v), ds::IntParse::out_of_range);
  // Text that is no integer at all reports invalid, kept apart from out_of_range, which means a
  // well-formed integer that does not fit.
  for (const char* bad : {"6.5", "640px", "", "1e3", "+"}) EXPECT_EQ(ds::parse_py_int(bad, v), ds::IntParse::invalid) << bad;
  // Truncation goes toward zero: -2.9 becomes -2, where rounding down would give -3.
  EXPECT_EQ(ds::trunc_to_int64(-2.9), -2);
  // 2^63 is about 9.22e18, so 9.3e18 has no int64 value and casting it would be undefined
  // behaviour.
  EXPECT_FALSE(ds::trunc_to_int64(9.3e18).has_value());
  EXPECT_FALSE(ds::trunc_to_int64(std::nan("")).has_value());
  EXPECT_FALSE(ds::trunc_to_int64(-INFINITY).has_value());
}

TEST(PyFloat, ReprMatchesTheInterpreter) {
  struct Case {
    double v;
    const char* repr;
  } cases[] = {{1.0, "1.0"}, {0.1, "0.1"}, {1e16, "1e+16"}, {123456789012345.6, "123456789012345.6"},
               {1e-5, "1e-05"}, {0.0001, "0.0001"}, {-2.5, "-2.5"}, {1.5e300, "1.5e+300"}, {-0.0, "-0.0"}};
  // The table straddles the switches to exponent form: 0.0001 stays positional but 1e-5 does not,
  // and 1e16 already has an exponent. Exponents take at least two digits, as in "1e-05", and
  // negative zero keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(ds::py_float_repr(c.v), c.repr);
}

TEST(Json, ParsesTheInterpretersDialect) {
  auto doc = json::Document::parse(R"( {"a": [1, 2.5, -0, 123456789012345678901234567890, NaN, -Infinity],
      "s": "x\u00e9\ud83d\ude00\n", "a": {"dup": true}, "e": {}, "n": null} )");
  const json::Value& root = doc.root();
  ASSERT_TRUE(root.is_object());
  const json::Value* a = root.get("a");  // the last duplicate counts
  ASSERT_TRUE(a && a->is_object());
  EXPECT_TRUE(json::truthy(*a->get("dup")));
  // The raw string hands the escapes to the parser undecoded. The surrogate pair d83d, de00 must
  // join into the single code point U+1F600, four UTF-8 bytes, not two three-byte halves.
  EXPECT_EQ(root.get("s")->str(), "x\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_FALSE(json::truthy(*root.get("e")));
  EXPECT_TRUE(root.get("n")->is_null());
  EXPECT_EQ(root.get("zzz"), nullptr);
  auto arr = json::Document::parse("[1, 2.5, -0, 123456789012345678901234567890, NaN, -Infinity, true, [\"q'\"]]");
  const json::Value* v = arr.root().begin();
  EXPECT_EQ(v[0].type, json::Type::integer);
  EXPECT_EQ(v[1].type, json::Type::real);
  EXPECT_FALSE(json::truthy(v[2]));
  // An integer too large for int64 keeps all its digits instead of being rounded through a double.
  EXPECT_EQ(json::py_str(v[3]), "123456789012345678901234567890");
  EXPECT_TRUE(std::isnan(v[4].d));
  EXPECT_EQ(json::py_str(v[5]), "-inf");
  EXPECT_EQ(json::py_str(v[6]), "True");
  // A string inside a list prints in its repr form, which switches to double quotes when the text
  // holds a single quote.
  EXPECT_EQ(json::py_str(v[7]), "[\"q'\"]");
  EXPECT_EQ(json::py_str(v[1]), "2.5");
}

TEST(Json, RefusesWhatTheInterpreterRefuses) {
  for (const char* bad : {"", "\xef\xbb\xbf{}", "{'a': 1}", "[1,]", "{\"a\" 1}", "01", "[1] x", "\"\t\"", "nul",
                          "{\"a\": [}", "\"\\x\""}) {
    EXPECT_THROW(json::Document::parse(bad), json::ParseError) << bad;
  }
  try {
    json::Document::parse("{\n  \"a\": ]}");
    FAIL();
  } catch (const json::ParseError& e) {
    // Positions count from 1: the stray bracket follows two spaces, the three characters of the
    // key, a colon and a space, which puts it at column 8 of the second line.
    EXPECT_EQ(e.line, 2u);
    EXPECT_EQ(e.col, 8u);
  }
  std::string deep(100000, '[');
  EXPECT_THROW(json::Document::parse(deep), json::ParseError);
}

TEST(Json, IdKeysAndConversions) {
  auto doc = json::Document::parse(R"([1, 1.0, true, "1", null, 1.5, [1], "2.5", "x", false])");
  const json::Value* v = doc.root().begin();
  namespace d = quorel::datasets::detail;
  // Ids match as Python dictionary keys do: 1, 1.0 and true are one key, the string "1" is
  // another, and a list, being unhashable, has none.
  EXPECT_EQ(d::id_key(v[0]), d::id_key(v[1]));
  EXPECT_EQ(d::id_key(v[0]), d::id_key(v[2]));
  EXPECT_NE(d::id_key(v[0]), d::id_key(v[3]));
  EXPECT_NE(d::id_key(v[4]), d::id_key(v[3]));
  EXPECT_FALSE(d::id_key(v[6]).has_value());
  EXPECT_EQ(d::finite_float(v[7]), 2.5);
  EXPECT_THROW(d::finite_float(v[8]), d::NotNumeric);
  EXPECT_THROW(d::finite_float(v[4]), d::NotNumeric);
  EXPECT_EQ(d::finite_float(v[9]), 0.0);
  EXPECT_EQ(d::to_int(v[5]), 1);
  // The two conversions treat strings differently: finite_float reads "2.5" as a number, while
  // to_int gives nothing for it, though it truncates the number 1.5 to 1.
  EXPECT_FALSE(d::to_int(v[7]).has_value());
}

TEST(Utf8, FindsInvalidSequences) {
  EXPECT_EQ(ds::find_invalid_utf8("plain ascii text, long enough for the fast path"), std::string_view::npos);
  EXPECT_EQ(ds::find_invalid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"), std::string_view::npos);
  EXPECT_EQ(ds::find_invalid_utf8("abc\xff"), 3u);
  EXPECT_EQ(ds::find_invalid_utf8("\xc0\xaf"), 0u);          // overlong
  EXPECT_EQ(ds::find_invalid_utf8("x\xed\xa0\x80"), 1u);     // surrogate
  // The result is the offset of the bad sequence's first byte, so the cut-off character reports 2,
  // where it starts, not 4, where the text ends.
  EXPECT_EQ(ds::find_invalid_utf8("xy\xe2\x82"), 2u);        // truncated
  EXPECT_THROW(ds::check_utf8("\x80", "f"), ds::Utf8Error);
}

// Parses `text` on a thread with a stack of `stack_bytes`; true when ParseError said too deep.
static bool parse_too_deep_on_small_stack(const std::string& text, std::size_t stack_bytes, bool* other_error) {
  // Carries the input to the thread and the outcome back. It lives in the caller's frame, which
  // stays valid because the caller joins the thread before returning.
  struct Job {
    const std::string* text;
    bool too_deep = false, other = false;
  } job{&text};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  // The lambda captures nothing so that it converts to the plain function pointer pthread_create
  // takes; the job comes in through the void pointer. ParseError is caught inside, since an
  // exception leaving a thread's start function would end the whole process.
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      json::Document::parse(*j->text);
    } catch (const json::ParseError& e) {
      (e.too_deep ? j->too_deep : j->other) = true;
    }
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&t, &attr, run, &job), 0);
  // The flags may be read only after the join, which makes the thread's writes visible here.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  *other_error = job.other;
  return job.too_deep;
}

TEST(JsonDepth, DeepNestingIsRefusedWithoutUsingTheStack) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  bool other = false;
  // At the limit it parses, on a 256 KiB thread stack; past it, and far past it, it is refused.
  EXPECT_FALSE(parse_too_deep_on_small_stack(nested(json::kMaxDepth, '[', ']'), 256 * 1024, &other));
  // A false result above could also mean a syntax error, so this check is what shows that the
  // document at the limit really parsed.
  EXPECT_FALSE(other);
  for (std::size_t depth : {json::kMaxDepth + 1, std::size_t{200000}}) {
    EXPECT_TRUE(parse_too_deep_on_small_stack(nested(depth, '[', ']'), 256 * 1024, &other)) << depth;
    std::string objects;
    // Objects nest through their values, so depth 2 gives {"a":{"a":1}}; this checks that the
    // limit covers objects as well as arrays.
    for (std::size_t k = 0; k < depth; ++k) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_TRUE(parse_too_deep_on_small_stack(objects, 256 * 1024, &other)) << depth;
  }
  // An unclosed deep document is still reported as too deep, not as a syntax error.
  EXPECT_TRUE(parse_too_deep_on_small_stack(std::string(100000, '['), 256 * 1024, &other));
}

TEST(JsonDepth, NestedValuesKeepTheirShape) {
  auto doc = json::Document::parse(R"({"a": [[], {}, [1, {"b": [2, 3]}], "x"], "c": {"d": {}}})");
  const json::Value& root = doc.root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(json::py_str(root), "{'a': [[], {}, [1, {'b': [2, 3]}], 'x'], 'c': {'d': {}}}");
  // Keys of nested objects, here "n" and "k3", must not appear in the result.
  EXPECT_EQ(json::top_level_keys(R"({"k1": {"n": 1}, "k2": [{"k3": 0}]})"), (std::vector<std::string>{"k1", "k2"}));
  for (const char* bad : {"[1,]", "{\"a\" 1}", "[1 2]", "{\"a\":1,}", "[", "{\"a\":"}) {
    try {
      json::Document::parse(bad);
      ADD_FAILURE() << bad;
    } catch (const json::ParseError& e) {
      // The last two inputs are unclosed but shallow, so they must count as syntax errors and
      // leave too_deep unset.
      EXPECT_FALSE(e.too_deep) << bad;
    }
  }
}
