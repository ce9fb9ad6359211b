/*
 * Pins down the text the exporters produce: number forms, CVAT XML and COCO JSON. Images with
 * detections are built by hand, turned into one string, and that string is compared whole or
 * searched for fragments. Numbers travel as Num, whose kind reaches the output: a whole 1 is
 * written as 1 and a real one as 1.0, and integer inputs get exact arithmetic. Malformed text goes
 * through both writers, because XML and JSON differ in what they can carry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "core/common/errors.hpp"
#include "core/export/export.hpp"

namespace qe = quorel::exporter;
using qe::Num;

namespace {

qe::PointN pt(double x, double y) { return {Num::real(x), Num::real(y)}; }
// Whole-number points stay integers up to the output: a coordinate made here as 4 appears in the
// JSON as 4, not 4.0.
qe::PointN ipt(std::int64_t x, std::int64_t y) { return {Num::integer(x), Num::integer(y)}; }

// The type is kept both as det_type's result and as the raw text, so a detection of a type the
// exporter does not know, such as "mask", can be built too. Geometry is left for the test to fill
// in.
qe::Det det(const char* type, const char* label, double score) {
  qe::Det d;
  d.type = qe::det_type(type);
  d.type_text = type;
  d.label = label;
  d.score = Num::real(score);
  return d;
}

}  // namespace

TEST(NumberForms, FloatReprMatchesPython) {
  // The digits are the fewest that read back as the same double, and whole values get a ".0".
  // Exponents begin below 0.0001 and at 1e16, with at least two exponent digits, hence the
  // neighbouring pairs 0.0001 and 1e-05, 9999999999999998.0 and 1e+16.
  const std::pair<double, const char*> cases[] = {
      {0.8765, "0.8765"}, {0.5, "0.5"},       {1.0, "1.0"},         {0.0, "0.0"},
      {-0.0, "-0.0"},     {12.0, "12.0"},     {1e-05, "1e-05"},     {0.0001, "0.0001"},
      {1e16, "1e+16"},    {1.5e16, "1.5e+16"}, {9999999999999998.0, "9999999999999998.0"},
      {0.1 + 0.2, "0.30000000000000004"}, {123456.789, "123456.789"}, {-2.5e-7, "-2.5e-07"},
      {1e300, "1e+300"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(qe::py_float_repr(v), text) << text;
}

TEST(NumberForms, ScoreTextRoundsToFourDecimals) {
  // The value is rounded to four decimals first and then printed in its shortest form, so 0.99996
  // becomes 1.0 rather than 1.0000, and -0.00004 keeps its sign as -0.0.
  const std::pair<double, const char*> cases[] = {
      {0.87654, "0.8765"}, {0.5, "0.5"}, {1.0, "1.0"}, {0.99996, "1.0"}, {0.00004, "0.0"},
      {0.00005, "0.0001"}, {0.12345, "0.1235"}, {-0.00004, "-0.0"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(qe::score_text(Num::real(v)), text) << v;
  // An integer score is not turned into a real, so it has no ".0".
  EXPECT_EQ(qe::score_text(Num::integer(1)), "1");
  EXPECT_EQ(qe::score_text(Num::real(std::nan(""))), "nan");
}

TEST(NumberForms, TwoDecimalsLikePrintf) {
  // Rounding works on the stored binary value: the double nearest 2.675 lies slightly below it and
  // gives 2.67. The sign survives on -0.001 but is dropped from a NaN, which printf may write as
  // "-nan".
  const std::pair<double, const char*> cases[] = {
      {3, "3.00"}, {20.5, "20.50"}, {2.675, "2.67"}, {-0.001, "-0.00"}, {10, "10.00"},
      {30.256, "30.26"}, {-std::nan(""), "nan"}, {-INFINITY, "-inf"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(qe::fixed2(v), text) << v;
  EXPECT_EQ(qe::points_text({pt(10, 20.5), pt(30.256, 40)}), "10.00,20.50;30.26,40.00");
  EXPECT_EQ(qe::points_text({}), "");
}

TEST(CvatXml, EmptyRunLayout) {
  // With no labels the element closes itself, and the indented form ends with a newline.
  EXPECT_EQ(qe::cvat_xml({}, true),
            "<?xml version=\"1.0\" ?>\n"
            "<annotations>\n"
            "  <version>1.1</version>\n"
            "  <meta>\n"
            "    <task>\n"
            "      <name>quorel predictions</name>\n"
            "      <size>0</size>\n"
            "      <mode>annotation</mode>\n"
            "      <labels/>\n"
            "    </task>\n"
            "  </meta>\n"
            "</annotations>\n");
}

TEST(CvatXml, ShapesLabelsAndEscaping) {
  qe::Image a{"a&<b>\".jpg", Num::integer(640), Num::integer(480), {}};
  qe::Det tag = det("tag", "Zebra", 0.87654);
  qe::Det box = det("bbox", "apple", 0.5);
  // The four numbers are left, top, right and bottom, mixing integer and real kinds; the XML
  // writes them all with two decimals, so 10 becomes 10.00.
  box.box = {Num::integer(10), Num::real(20.5), Num::real(2.675), Num::real(-0.001)};
  qe::Det kp = det("keypoint", "Ant", 1.0);
  kp.x = Num::real(5);
  // 7.125 is exact in binary, so this is a true tie and goes to the even digit: 7.12.
  kp.y = Num::real(7.125);
  // An unknown type adds its label to the label list but puts no shape in the image.
  qe::Det odd = det("mask", "x\"y", 0.1);
  a.dets = {tag, box, kp, odd};
  qe::Image b{"b.png", Num::integer(0), Num::integer(0), {}};
  const std::string xml = qe::cvat_xml({a, b}, true);
  // Labels sorted by code point, the unknown type's label included.
  const auto pos = [&](const char* s) { return xml.find(s); };
  EXPECT_LT(pos("<name>Ant</name>"), pos("<name>Zebra</name>"));
  // Upper case comes before lower case in code point order, so a comparison that ignored case
  // would fail here.
  EXPECT_LT(pos("<name>Zebra</name>"), pos("<name>apple</name>"));
  EXPECT_NE(pos("<name>x&quot;y</name>"), std::string::npos);
  // The match runs from the first image to the closing tag, so it also proves that the "mask"
  // detection wrote nothing and that an image without detections closes itself.
  EXPECT_NE(pos("  <image id=\"0\" name=\"a&amp;&lt;b&gt;&quot;.jpg\" width=\"640\" height=\"480\">\n"
                "    <tag label=\"Zebra\">\n"
                "      <attribute name=\"score\">0.8765</attribute>\n"
                "    </tag>\n"
                "    <box label=\"apple\" xtl=\"10.00\" ytl=\"20.50\" xbr=\"2.67\" ybr=\"-0.00\" occluded=\"0\">\n"
                "      <attribute name=\"score\">0.5</attribute>\n"
                "    </box>\n"
                "    <points label=\"Ant\" points=\"5.00,7.12\" occluded=\"0\">\n"
                "      <attribute name=\"score\">1.0</attribute>\n"
                "    </points>\n"
                "  </image>\n"
                "  <image id=\"1\" name=\"b.png\" width=\"0\" height=\"0\"/>\n"
                "</annotations>\n"),
            std::string::npos)
      << xml;
}

TEST(CvatXml, CharactersXmlCannotCarryAreReplaced) {
  // XML 1.0 has no way to write U+0001, and the bytes ED A0 80 encode a lone surrogate, which is
  // not a character. Each of the two becomes one U+FFFD, the surrogate's three bytes counting as a
  // unit.
  qe::Image a{std::string("bad\x01name\xED\xA0\x80.jpg"), Num::integer(1), Num::integer(1), {}};
  qe::Det t = det("tag", "l\tab\nel\r", 0.5);
  a.dets = {t};
  const std::string xml = qe::cvat_xml({a}, true);
  EXPECT_NE(xml.find("name=\"bad\xEF\xBF\xBDname\xEF\xBF\xBD.jpg\""), std::string::npos) << xml;
  // In an attribute a parser turns a raw tab or line break into a space, so all three are written
  // as character references.
  EXPECT_NE(xml.find("label=\"l&#9;ab&#10;el&#13;\""), std::string::npos) << xml;
  // In element text tab and newline survive as they are; only the carriage return needs a
  // reference, because parsers turn a raw one into a newline.
  EXPECT_NE(xml.find("<name>l\tab\nel&#13;</name>"), std::string::npos) << xml;
}

// Bytes 0xF8..0xFF never lead a UTF-8 sequence, whatever follows them: each is replaced, and
// the continuation bytes after it too, so the file stays UTF-8.
TEST(CvatXml, LeadBytesFromF8AreReplacedLikeOtherInvalidBytes) {
  // The counter is an int because an unsigned byte could not pass 0xFF and the loop would not end.
  for (int lead = 0xF8; lead <= 0xFF; ++lead) {
    const std::string name = std::string("a") + static_cast<char>(lead) + "\x90\x80\x80" + "b";
    qe::Image a{name, Num::integer(1), Num::integer(1), {}};
    const std::string xml = qe::cvat_xml({a}, false);
    const std::string r = "\xEF\xBF\xBD";
    // Four replacements: one for the lead byte and one for each of the three continuation bytes.
    EXPECT_NE(xml.find("name=\"a" + r + r + r + r + "b\""), std::string::npos) << lead << ": " << xml;
  }
}

TEST(CvatXml, LabelsAreTheClassNamesAndTheLabelsUsedWithTheirColours) {
  qe::Image a{"a.jpg", Num::integer(4), Num::integer(4), {det("tag", "seen", 0.5)}};
  // "seen" is both a class name and a used label, while "zebra" and "ant" are used by no
  // detection; the class list is out of order on purpose, since the output must be sorted.
  const std::string xml = qe::cvat_xml({a}, false, {"zebra", "seen", "ant"});
  const std::string ant = "<label><name>ant</name><color>" + qe::label_color("ant") + "</color>";
  const std::string seen = "<label><name>seen</name><color>" + qe::label_color("seen") + "</color>";
  const std::string zebra = "<label><name>zebra</name><color>" + qe::label_color("zebra") + "</color>";
  ASSERT_NE(xml.find(ant), std::string::npos) << xml;
  EXPECT_LT(xml.find(ant), xml.find(seen));
  EXPECT_LT(xml.find(seen), xml.find(zebra));
  // The first and the last match being at the same place means there is just one.
  EXPECT_EQ(xml.find("<name>seen</name>"), xml.rfind("<name>seen</name>"));  // listed once
}

TEST(CvatXml, LabelColoursAreStableVividAndApart) {
  EXPECT_EQ(qe::label_color("car"), qe::label_color("car"));
  std::set<std::string> seen;
  for (const char* name : {"car", "person", "bike", "truck", "bus", "dog", "cat", "tree", "road", "sky"}) {
    const std::string c = qe::label_color(name);
    // The form is "#" and three pairs of hex digits, red, green and blue, which the parsing below
    // relies on.
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[0], '#');
    const int r = std::stoi(c.substr(1, 2), nullptr, 16), g = std::stoi(c.substr(3, 2), nullptr, 16),
              b = std::stoi(c.substr(5, 2), nullptr, 16);
    EXPECT_GE(std::max({r, g, b}), 190) << name;  // never dark
    // The gap between the strongest and the weakest channel measures how far a colour is from
    // grey, where all three would be equal.
    EXPECT_GE(std::max({r, g, b}) - std::min({r, g, b}), 80) << name;  // never grey or white
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(CvatXml, CompactFormHasNoWhitespace) {
  qe::Image a{"a.jpg", Num::integer(2), Num::integer(3), {}};
  const std::string xml = qe::cvat_xml({a}, false);
  EXPECT_EQ(xml.find('\n'), std::string::npos);
  const std::string tail = "<image id=\"0\" name=\"a.jpg\" width=\"2\" height=\"3\"/></annotations>";
  // The string must end with this text, so the compact form has no newline after the closing tag
  // either.
  EXPECT_EQ(xml.substr(xml.size() - tail.size()), tail);
}

TEST(CocoJson, LayoutMatchesJsonDumpIndent2) {
  qe::Image a{"a.jpg", Num::integer(4), Num::integer(3), {}};
  qe::Det poly = det("polygon", "cat", 0.87654);
  // A right triangle with sides 4 and 3: its area is 4 * 3 / 2 = 6, written as 6.0 although the
  // points are integers. The bbox is x, y, width and height, and stays in integers.
  poly.points = {ipt(0, 0), ipt(4, 0), ipt(4, 3)};
  a.dets = {poly};
  const std::string json = qe::coco_json({a, qe::Image{"b", Num::integer(0), Num::integer(0), {}}}, {"cat"});
  // Ids of images, categories and annotations start at 1 here, while the CVAT image ids start at
  // 0. There is no newline after the last brace.
  EXPECT_EQ(json,
            "{\n"
            "  \"info\": {\n"
            "    \"description\": \"quorel predictions\"\n"
            "  },\n"
            "  \"categories\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"name\": \"cat\"\n"
            "    }\n"
            "  ],\n"
            "  \"images\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"file_name\": \"a.jpg\",\n"
            "      \"width\": 4,\n"
            "      \"height\": 3\n"
            "    },\n"
            "    {\n"
            "      \"id\": 2,\n"
            "      \"file_name\": \"b\",\n"
            "      \"width\": 0,\n"
            "      \"height\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"annotations\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"image_id\": 1,\n"
            "      \"category_id\": 1,\n"
            "      \"score\": 0.8765,\n"
            "      \"shape_type\": \"polygon\",\n"
            "      \"iscrowd\": 0,\n"
            "      \"segmentation\": [\n"
            "        [\n"
            "          0,\n"
            "          0,\n"
            "          4,\n"
            "          0,\n"
            "          4,\n"
            "          3\n"
            "        ]\n"
            "      ],\n"
            "      \"bbox\": [\n"
            "        0,\n"
            "        0,\n"
            "        4,\n"
            "        3\n"
            "      ],\n"
            "      \"area\": 6.0\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(CocoJson, UnknownLabelsGetCategoriesOfTheirOwn) {
  qe::Image a{"a", Num::integer(0), Num::integer(0), {det("tag", "zz", 0.5), det("tag", "cat", 0.5),
                                                       det("tag", "yy", 0.5), det("tag", "zz", 0.5)}};
  const std::string json = qe::coco_json({a}, {"cat", "dog"});
  // New categories are numbered after the class list in order of first use, not sorted: cat is 1,
  // dog 2, zz 3 and yy 4. The second "zz" reuses 3.
  EXPECT_NE(json.find("\"id\": 3,\n      \"name\": \"zz\""), std::string::npos);
  EXPECT_NE(json.find("\"id\": 4,\n      \"name\": \"yy\""), std::string::npos);
  const auto first = json.find("\"category_id\": 3");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(json.find("\"category_id\": 1"), json.find("\"category_id\": 4"));

  // Without extending, the categories are the class list alone and strangers take the first.
  const std::string fixed = qe::coco_json({a}, {"cat", "dog"}, false);
  EXPECT_EQ(fixed.find("\"name\": \"zz\""), std::string::npos);
  EXPECT_EQ(fixed.find("\"category_id\": 2"), std::string::npos);
  EXPECT_EQ(fixed.find("\"category_id\": 3"), std::string::npos);
  size_t ones = 0;
  for (size_t at = fixed.find("\"category_id\": 1"); at != std::string::npos; at = fixed.find("\"category_id\": 1", at + 1))
    ++ones;
  // One of the four is the real "cat"; the other three are the fallbacks for zz, yy and zz.
  EXPECT_EQ(ones, 4u);
}

TEST(CocoJson, NonFiniteNumbersAndOddTextStayValidJson) {
  // The name holds a quote, a backslash, a control character, the lone surrogate U+DCC0 and a
  // valid two-byte letter. JSON can carry the surrogate as an escape, where the XML writer has to
  // replace it, and the letter goes out as raw UTF-8.
  qe::Image a{std::string("q\"\\\x01\xED\xB3\x80\xC3\xA9"), Num::integer(0), Num::integer(0),
              {det("tag", "t", std::nan(""))}};
  const std::string json = qe::coco_json({a}, {});
  // JSON has no NaN, so null stands in its place.
  EXPECT_NE(json.find("\"score\": null"), std::string::npos);
  EXPECT_NE(json.find("\"file_name\": \"q\\\"\\\\\\u0001\\udcc0\xC3\xA9\""), std::string::npos) << json;
}

// Bytes that are not UTF-8 (only a C++ caller can pass them) are replaced as the XML writer
// replaces them; valid text, surrogates and U+FFFF included, is written as before.
TEST(CocoJson, BytesThatAreNotUtf8AreReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  // A complete sequence that stands for no allowed code point is replaced once, as with the
  // overlong C0 AF or F4 90 80 80, which lies past U+10FFFF. A truncated E2 82 is replaced byte by
  // byte. The literals are split before "b" because a hex escape would otherwise take it as one
  // more digit.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xF8\x90\x80\x80" "b", "a" + r + r + r + r + "b"}, {"a\xFF" "b", "a" + r + "b"},
      {"a\x80" "b", "a" + r + "b"}, {"a\xC0\xAF" "b", "a" + r + "b"},  {"a\xE2\x82", "a" + r + r},  {"\xF4\x90\x80\x80", r},
      {"\xEF\xBF\xBF\xF0\x9F\x98\x80", "\xEF\xBF\xBF\xF0\x9F\x98\x80"}, {"\xED\xA0\x80", "\\ud800"}};
  for (const auto& [name, written] : cases) {
    const std::string json = qe::coco_json({qe::Image{name, Num::integer(0), Num::integer(0), {}}}, {});
    EXPECT_NE(json.find("\"file_name\": \"" + written + "\""), std::string::npos) << json;
  }
}

TEST(CocoJson, EmptyPointListIsAnError) {
  // det leaves the point list empty, and without points there is no minimum or maximum to make a
  // bbox from.
  qe::Image a{"a", Num::integer(0), Num::integer(0), {det("polyline", "l", 0.5)}};
  EXPECT_THROW(qe::coco_json({a}, {}), quorel::InvalidArgument);
}

// Whole-number boxes and lines give the exact integer differences and areas, as the interpreter
// computes them, however far they are beyond 64 bits; float inputs stay float arithmetic.
TEST(CocoJson, WholeNumberAreasAreExactBeyond64Bits) {
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  // Expected values are text because some fit no 64-bit type: sides of 2^32 give an area of 2^64.
  // A box keeps its signed differences when its corners are swapped, so (5,0) to (-3,2) has width
  // -8, height 2 and area -16.
  struct Case {
    std::int64_t x0, y0, x1, y1;
    const char* w;
    const char* area;
  } cases[] = {
      {0, 0, std::int64_t{1} << 32, std::int64_t{1} << 32, "4294967296", "18446744073709551616"},
      {lo, lo, hi, hi, "18446744073709551615", "340282366920938463426481119284349108225"},
      {hi, 0, lo, 1, "-18446744073709551615", "-18446744073709551615"},
      {lo, 0, 0, 1, "9223372036854775808", "9223372036854775808"},
      {5, 0, -3, 2, "-8", "-16"},
  };
  for (const Case& c : cases) {
    qe::Image a{"a", Num::integer(0), Num::integer(0), {}};
    qe::Det b = det("bbox", "cat", 0.5);
    b.box = {Num::integer(c.x0), Num::integer(c.y0), Num::integer(c.x1), Num::integer(c.y1)};
    qe::Det line = det("polyline", "cat", 0.5);
    // The line joins the same two corners, so its extent has the box's area without the sign.
    line.points = {ipt(c.x0, c.y0), ipt(c.x1, c.y1)};
    a.dets = {b, line};
    const std::string json = qe::coco_json({a}, {"cat"});
    std::size_t at = 0, areas = 0;
    while ((at = json.find("\"area\": ", at)) != std::string::npos) {
      // Steps over the eight characters of the key, so that the value runs up to the next comma or
      // line end. The box comes first in the output and the line second, which is what the areas
      // counter tells apart.
      at += 8;
      const std::string value = json.substr(at, json.find_first_of(",\n", at) - at);
      // The polyline's extent is min/max of its points: its width is never negative.
      const std::string want = areas == 0 ? c.area : (c.area[0] == '-' ? c.area + 1 : c.area);
      EXPECT_EQ(value, want) << c.w;
      ++areas;
    }
    EXPECT_EQ(areas, 2u);
    // The space before and the comma after keep the width from matching part of a longer number.
    EXPECT_NE(json.find(std::string(" ") + c.w + ",\n"), std::string::npos) << json;  // the box's width
  }
  // An integer times a real gives a real.
  EXPECT_EQ(qe::num_text(Num::integer(3) * Num::real(0.5)), "1.5");
  // The difference is 2^64 - 1, too large for a signed 64-bit integer, so the result takes the
  // wide kind.
  const Num big = Num::integer(hi) - Num::integer(lo);
  EXPECT_EQ(big.kind, Num::Wide);
  // Both sides are doubles, so this compares the value rounded to 2^64, not the exact integer.
  EXPECT_EQ(big.value(), 18446744073709551615.0);
  EXPECT_EQ(qe::num_text(big - big), "0");
  // A wide result that fits again returns to the ordinary integer kind: the kind follows the
  // value, not how it was reached.
  EXPECT_EQ((big - big).kind, Num::Int);
}
