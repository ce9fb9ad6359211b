/*
 * Runs the merge of CVAT XML files from input text to output text. Tests write small inputs into a
 * folder of their own, parse them, build one merged tree, and compare the text, the file read back
 * or the exception with what is expected. The later tests turn to encodings, limits on nesting and
 * character references, and what saving does to links, to the inputs and to an existing output.
 * pugixml nodes are handles into a parsed document, so the parsed inputs are kept in scope for as
 * long as labels, images or a tree taken from them are in use.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"
#include "core/merge/cvat_merge.hpp"

namespace fsys = std::filesystem;
namespace qm = quorel::merge;

namespace {

// Gives each test a folder that exists only while it runs, with helpers that write, read and merge
// files as raw bytes.
class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart, even when they run as separate
    // processes at the same time.
    dir_ = fsys::temp_directory_path() / ("merge_test_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. Binary mode keeps line ends and non-UTF-8 bytes as given.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // A file that cannot be opened reads as an empty string, so comparisons with non-empty text fail
  // rather than pass.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Takes the whole path through the merge: parse in the given order, collect one list of labels
  // per input, merge those lists, build the tree and print it. The order of the paths matters,
  // since images are numbered along it and the first label of a name is the one kept.
  static std::string merge_text(const std::vector<std::string>& paths) {
    // Must live until the text is made: the nodes in the label lists refer to the parsed
    // documents.
    std::vector<qm::ParsedInput> parsed;
    std::vector<std::vector<pugi::xml_node>> labels;
    for (const auto& p : paths) {
      parsed.push_back(qm::parse_xml(p));
      labels.push_back(parsed.back().labels);
    }
    return qm::to_xml_text(qm::build_merged_xml(parsed, qm::merge_labels(labels)));
  }

  fsys::path dir_;
};

// Holds parts that the merge changes or leaves out: the image id 7 is replaced by a running
// number, while the subset attribute, the loose text "ignored" and the track do not reach the
// output. The spaces in " tree " are kept when the label is copied, though it is compared without
// them.
const char* kFirst =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<annotations>\n"
    "  <version>1.1</version>\n"
    "  <meta>\n"
    "    <task>\n"
    "      <labels>\n"
    "        <label>\n"
    "          <name>car</name>\n"
    "          <attributes>\n"
    "          </attributes>\n"
    "        </label>\n"
    "        <label><name> tree </name></label>\n"
    "      </labels>\n"
    "    </task>\n"
    "  </meta>\n"
    "  <image id=\"7\" name=\"a.jpg\" width=\"640\" height=\"480\" subset=\"train\">ignored\n"
    "    <box label=\"car\" xtl=\"1\" ytl=\"2\" xbr=\"3\" ybr=\"4\"/>\n"
    "    <tag label=\"x\">t</tag>\n"
    "  </image>\n"
    "  <track id=\"0\"/>\n"
    "</annotations>\n";

// Repeats "tree" and "car" in another order and with colours, so the merge can show that the
// labels of the first input win. The label with a blank name and the one with no name are dropped,
// which leaves "sky" as the only label added from here.
const char* kSecond =
    "<annotations>\n"
    "  <meta><task><labels>\n"
    "    <label><name>tree</name><color>#fff</color></label>\n"
    "    <label><name>car</name><color>#000</color></label>\n"
    "    <label><name>  </name></label>\n"
    "    <label><color>#000</color></label>\n"
    "    <label><name>sky</name></label></labels></task></meta>\n"
    "  <image name=\"b.jpg\"><polygon label=\"tree\" points=\"1,2;3,4;5,6\"/></image>\n"
    "  <image name=\"c.jpg\" width=\"5\" height=\"6\"/>\n"
    "</annotations>";

}  // namespace

TEST_F(MergeTest, WritesThePrettyPrintedLayoutByteForByte) {
  const std::string a = write("a.xml", kFirst), b = write("b.xml", kSecond);
  // Size 3 is one image from the first input and two from the second. Text after a copied element
  // is printed on its own line behind the indentation of its level: the "tree" label is followed
  // by a line break and six spaces, which gives a line of eight spaces and then one of six. An
  // image without width or height gets 0 for both.
  const std::string expected =
      "<annotations>\n"
      "  <version>1.1</version>\n"
      "  <meta>\n"
      "    <task>\n"
      "      <name>Merged Annotations</name>\n"
      "      <size>3</size>\n"
      "      <mode>annotation</mode>\n"
      "      <labels>\n"
      "        <label>\n"
      "          \n"  // the text before <name> is a line break and ten spaces: printed
      "          \n"  // after the indentation of its level, it leaves two blank lines
      "          <name>car</name>\n"
      "          \n"
      "          \n"
      "          <attributes>\n"
      "          </attributes>\n"
      "          \n"
      "        \n"
      "        </label>\n"
      "        \n"
      "        \n"
      "        <label>\n"
      "          <name> tree </name>\n"
      "        </label>\n"
      "        \n"
      "      \n"
      "        <label>\n"
      "          <name>sky</name>\n"
      "        </label>\n"
      "      </labels>\n"
      "    </task>\n"
      "  </meta>\n"
      "  <image id=\"0\" name=\"a.jpg\" width=\"640\" height=\"480\">\n"
      "    <box label=\"car\" xtl=\"1\" ytl=\"2\" xbr=\"3\" ybr=\"4\"/>\n"
      "    \n"
      "    \n"
      "    <tag label=\"x\">t</tag>\n"
      "    \n"
      "  \n"
      "  </image>\n"
      "  <image id=\"1\" name=\"b.jpg\" width=\"0\" height=\"0\">\n"
      "    <polygon label=\"tree\" points=\"1,2;3,4;5,6\"/>\n"
      "  </image>\n"
      "  <image id=\"2\" name=\"c.jpg\" width=\"5\" height=\"6\"/>\n"
      "</annotations>\n";
  EXPECT_EQ(merge_text({a, b}), expected);
}

TEST_F(MergeTest, ParsesTheInputParts) {
  const std::string a = write("a.xml", kFirst);
  qm::ParsedInput p = qm::parse_xml(a);
  EXPECT_EQ(p.xml_path, a);
  ASSERT_EQ(p.images.size(), 1u);
  ASSERT_EQ(p.labels.size(), 2u);
  EXPECT_EQ(p.image_names, qm::NameSet({"a.jpg"}));
  // The box and the tag count; the loose text in the image does not.
  EXPECT_EQ(qm::count_annotations(p.images), 2u);
  // The key is the stripped name: the input holds " tree " with a space on each side.
  EXPECT_EQ(qm::label_key(p.labels[1]).value(), "tree");
  // The text of an element is what stands before its first child, here up to the line break and
  // indentation ahead of the box. Its tail, checked next, is what follows its end tag up to the
  // next tag.
  EXPECT_EQ(qm::element_text(p.images[0]).value(), "ignored\n    ");
  EXPECT_EQ(qm::element_tail(p.labels[1]).value(), "\n      ");
}

TEST_F(MergeTest, LabelsOutsideMetaTaskLabelsAreNotRead) {
  // The labels sit under project instead of task, so none are found, and that is no error. The
  // second image has no name at all.
  const std::string p = write("p.xml",
                              "<annotations><meta><project><labels><label><name>x</name></label>"
                              "</labels></project></meta><image name=\"\"/><image/></annotations>");
  qm::ParsedInput in = qm::parse_xml(p);
  EXPECT_TRUE(in.labels.empty());
  EXPECT_EQ(in.images.size(), 2u);
  EXPECT_EQ(in.image_names, qm::NameSet({""}));
  const std::string text = merge_text({p});
  // With no labels the element is still written, empty, so the layout of the output stays the
  // same.
  EXPECT_NE(text.find("      <labels/>\n"), std::string::npos);
  // The image without a name still gets its place and number, with an empty name and zero sizes.
  EXPECT_NE(text.find("<image id=\"1\" name=\"\" width=\"0\" height=\"0\"/>"), std::string::npos);
}

TEST_F(MergeTest, FindsNamesHeldByMoreThanOneInput) {
  // Names are compared exactly. "x" is in both files and, though it is there twice in the first,
  // lists that path once. "Y", "y" and "d/Y" are three different names, and a repeat inside one
  // file alone is not a duplicate.
  const std::string a = write("a.xml", "<r><image name=\"x\"/><image name=\"x\"/><image name=\"Y\"/></r>");
  const std::string b = write("b.xml", "<r><image name=\"y\"/><image name=\"x\"/><image name=\"d/Y\"/></r>");
  std::vector<qm::ParsedInput> all{qm::parse_xml(a), qm::parse_xml(b)};
  qm::DuplicateMap d = qm::check_duplicates(all);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d["x"], (std::vector<std::string>{a, b}));
  // One file twice: every name of it.
  std::vector<qm::ParsedInput> twice{qm::parse_xml(a), qm::parse_xml(a)};
  d = qm::check_duplicates(twice);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.begin()->first, "Y");  // code-point order: upper case first
  // The list has one entry per input, not per distinct path, so the same file given twice shows up
  // twice.
  EXPECT_EQ(d["x"], (std::vector<std::string>{a, a}));
}

TEST_F(MergeTest, StripsWhitespaceAsPythonDoes) {
  EXPECT_EQ(qm::strip_whitespace(" \t\na b\r\n"), "a b");
  // The literal is split after \xA0 because a hex escape takes in every hex digit that follows:
  // joined to "cat", it would swallow the "c" and the "a".
  EXPECT_EQ(qm::strip_whitespace("\xC2\xA0" "cat\xE3\x80\x80"), "cat");  // NBSP, ideographic space
  EXPECT_EQ(qm::strip_whitespace("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(qm::strip_whitespace("   "), "");
}

TEST_F(MergeTest, HandlesTheSkeletonSample) {
  // The shared samples sit beside the repository.
  const std::string sample =
      (fsys::path(__FILE__).parent_path() / "../../../../shared/samples/cvat/skeleton_tracks.xml").string();
  // The sample lies outside the repository, so a checkout without it skips this test instead of
  // failing.
  if (!fsys::exists(sample)) GTEST_SKIP() << "sample not present";
  qm::ParsedInput p = qm::parse_xml(sample);
  EXPECT_EQ(p.images.size(), 2u);
  EXPECT_EQ(p.labels.size(), 7u);
  EXPECT_EQ(qm::count_annotations(p.images), 6u);
  const std::string text = merge_text({sample});
  // The skeleton's points stay nested in it, and the label's SVG text is escaped again.
  EXPECT_NE(text.find("    <skeleton label=\"skeleton\" occluded=\"0\" source=\"manual\" points=\"\" "
                      "rotation=\"0.00\" z_order=\"0\">\n      \n      \n      <points label=\"1\""),
            std::string::npos);
  // Quotes are written as &quot; in element text as well, not only in attribute values.
  EXPECT_NE(text.find("<svg>&lt;line x1=&quot;69.69805145263672&quot;"), std::string::npos);
  EXPECT_NE(text.find("<polyline label=\"\" points=\"1.0,2;3,4;5,6;7,8\"/>"), std::string::npos);
  EXPECT_EQ(text.find("<z_order>"), std::string::npos);
}

TEST_F(MergeTest, EscapesSoEveryTextReadsBack) {
  // The references matter as much as the markup characters. An XML reader may turn a raw line
  // break or tab in an attribute into a space, and a raw carriage return into a line feed, so the
  // writer has to keep them as references for the values to come back unchanged. The CDATA section
  // has to come back as the same text, whatever form it is written in.
  const std::string a = write("a.xml",
                              "<r><meta><task><labels><label><name>a&amp;b&lt;&quot;&gt;&#13;</name>"
                              "</label></labels></task></meta>"
                              "<image name=\"q&quot;&lt;&amp;&#10;&#9;x\" width=\"1\">"
                              "<box label=\"]]&gt;\"><![CDATA[<raw> & ]]></box></image></r>");
  const std::string out = (dir_ / "out.xml").string();
  std::vector<qm::ParsedInput> all{qm::parse_xml(a)};
  qm::save_xml(qm::build_merged_xml(all, qm::merge_labels({all[0].labels})), out);
  qm::ParsedInput back = qm::parse_xml(out);
  ASSERT_EQ(back.images.size(), 1u);
  EXPECT_STREQ(back.images[0].attribute("name").value(), "q\"<&\n\tx");
  pugi::xml_node box = back.images[0].child("box");
  EXPECT_STREQ(box.attribute("label").value(), "]]>");
  EXPECT_EQ(qm::element_text(box).value(), "<raw> & ");
  ASSERT_EQ(back.labels.size(), 1u);
  EXPECT_EQ(qm::element_text(back.labels[0].child("name")).value(), "a&b<\">\r");
}

TEST_F(MergeTest, RefusesWhatIsNotWellFormed) {
  // XML 1.0 forbids U+0001 both as a raw byte and as a reference, and a surrogate such as U+D800
  // is no character. In the UTF-8 case 0xC3 opens a two-byte sequence, but 0x28 is not a
  // continuation byte.
  const std::pair<const char*, const char*> cases[] = {
      {"mismatch", "<r><image></r>"},
      {"empty", ""},
      {"control char", "<r><image name=\"a\x01\"/></r>"},
      {"control reference", "<r>&#1;</r>"},
      {"bad utf8", "<r><image name=\"\xC3\x28\"/></r>"},
      {"surrogate", "<r>&#xD800;</r>"},
      {"two roots", "<r/><r/>"},
  };
  for (auto [what, text] : cases) {
    const std::string p = write("bad.xml", text);
    EXPECT_THROW(qm::parse_xml(p), qm::XmlParseError) << what;
  }
}

TEST_F(MergeTest, RefusesToCopyARepeatedAttribute) {
  const std::string p = write("dup.xml", "<r><image name=\"a\"><box label=\"x\" label=\"y\"/></image></r>");
  std::vector<qm::ParsedInput> all{qm::parse_xml(p)};
  // Parsing and building both accept the repeated label attribute; it is refused only when the
  // tree is turned into text. Callers therefore have to expect XmlParseError from to_xml_text and
  // save_xml too.
  qm::MergedTree tree = qm::build_merged_xml(all, {});
  EXPECT_THROW(qm::to_xml_text(tree), qm::XmlParseError);
  const std::string out = (dir_ / "out.xml").string();
  EXPECT_THROW(qm::save_xml(tree, out), qm::XmlParseError);
  // The refusal comes before an output file appears, so a failed save leaves nothing to clean up.
  EXPECT_FALSE(fsys::exists(out));
}

// Elements with few and with very many attributes (100,000, about 1 MB): the first repeated
// name is the one reported, at the start, in the middle or at the end, and an element of many
// distinct attributes is copied whole.
TEST_F(MergeTest, RepeatedAttributesAmongManyAreFoundAndNamed) {
  // Names the attributes a0, a1 and so on, except that the one at dup_at takes the name of dup_of.
  // With 17, 16 and 3 the list runs from a0 to a15 and ends in a second a3. Position -1 is never
  // reached, so all names differ.
  auto box_with = [](int n, int dup_at, int dup_of) {
    std::string s = "<r><image name=\"a\"><box";
    for (int k = 0; k < n; ++k) s += " a" + std::to_string(k == dup_at ? dup_of : k) + "=\"v\"";
    return s + "/></image></r>";
  };
  struct Case {
    int n, dup_at, dup_of;  // dup_at -1: none repeated
  } cases[] = {{3, 2, 0}, {16, 15, 14}, {17, 16, 3}, {100000, -1, 0}, {100000, 99999, 0}, {100000, 17, 16}, {100000, 50000, 49999}};
  int i = 0;
  for (const Case& c : cases) {
    const std::string p = write("many" + std::to_string(i++) + ".xml", box_with(c.n, c.dup_at, c.dup_of));
    std::vector<qm::ParsedInput> all{qm::parse_xml(p)};
    qm::MergedTree tree = qm::build_merged_xml(all, {});
    if (c.dup_at < 0) {
      const std::string text = qm::to_xml_text(tree);
      // The last attribute standing right before the end of the tag shows that the copy was not
      // cut short.
      EXPECT_NE(text.find(" a99999=\"v\"/>"), std::string::npos);
      continue;
    }
    try {
      qm::to_xml_text(tree);
      ADD_FAILURE() << c.n << " " << c.dup_at << ": not refused";
    } catch (const qm::XmlParseError& e) {
      // The message carries the repeated name, which is that of dup_of: for 100000, 17 and 16 it
      // is a16.
      EXPECT_EQ(std::string(e.what()), "duplicate attribute 'a" + std::to_string(c.dup_of) + "' in <box> of an input");
    }
  }
}

TEST_F(MergeTest, ReadsOtherEncodingsAndWritesUtf8) {
  // In ISO-8859-1 the byte 0xE9 is é, which becomes the two bytes 0xC3 0xA9 in the UTF-8 output.
  const std::string latin = write("latin.xml",
                                  "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                  "<r><image name=\"caf\xE9.jpg\"><tag label=\"\xE9t\xE9\"/></image></r>");
  const std::string text = merge_text({latin});
  EXPECT_NE(text.find("name=\"caf\xC3\xA9.jpg\""), std::string::npos) << text;
  EXPECT_NE(text.find("<tag label=\"\xC3\xA9t\xC3\xA9\"/>"), std::string::npos);
  // UTF-16 with its byte-order mark.
  std::string utf16 = "\xFF\xFE";
  // Little-endian, as the mark FF FE says: an ASCII character is its own byte followed by a zero
  // byte, so '<' becomes 3C 00.
  for (char c : std::string("<r><image name=\"u.jpg\"/></r>")) utf16 += std::string{c, '\0'};
  const std::string wide = write("wide.xml", utf16);
  EXPECT_NE(merge_text({wide}).find("<image id=\"0\" name=\"u.jpg\" width=\"0\" height=\"0\"/>"),
            std::string::npos);
}

// A document read from UTF-16 has its characters checked after conversion, one pass over each
// text however many non-ASCII characters it holds; a forbidden one after a long run is found.
TEST_F(MergeTest, Utf16TextIsCheckedInOnePass) {
  // Writes the low byte of each unit first, to match the mark FF FE: é (U+00E9) becomes E9 00.
  auto utf16 = [](const std::u16string& text) {
    std::string out = "\xFF\xFE";
    for (char16_t c : text) out += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return out;
  };
  const std::u16string run(200000, u'\u00e9');
  const std::string good = write("good.xml", utf16(u"<r><image name=\"" + run + u".jpg\"/></r>"));
  const qm::ParsedInput in = qm::parse_xml(good);
  ASSERT_EQ(in.images.size(), 1u);
  // Each é takes two bytes in UTF-8, so the 200,000 give 400,000 bytes, and ".jpg" adds 4.
  EXPECT_EQ(std::string(in.images[0].attribute("name").value()).size(), 2 * run.size() + 4);
  const std::string bad = write("bad.xml", utf16(u"<r><image name=\"" + run + u"\u0001\"/></r>"));
  try {
    qm::parse_xml(bad);
    ADD_FAILURE() << "no error";
  } catch (const qm::XmlParseError& e) {
    // This check runs on the converted text, and its message names the element rather than a line
    // and column.
    EXPECT_STREQ(e.what(), "invalid character in an attribute of <image>");
  }
}

TEST_F(MergeTest, ReportsWhereTheFileIsBroken) {
  const std::pair<const char*, long> cases[] = {
      {"<r>\n  <image>\n</r>\n", 3},
      {"<r>\n\n  <image name=\"\xC3\xA9\x01\"/></r>", 3},
      {"<r>\n  &#0;</r>", 2},
  };
  for (auto [text, line] : cases) {
    const std::string p = write("bad.xml", text);
    try {
      qm::parse_xml(p);
      ADD_FAILURE() << text;
    } catch (const qm::XmlParseError& e) {
      EXPECT_EQ(e.line, line) << e.what();
      EXPECT_NE(std::string(e.what()).find("line " + std::to_string(line)), std::string::npos) << e.what();
    }
  }
}

// Character references of any length and nesting of any depth: each input is either merged into
// a file that reads back with the same image name, or refused naming where (or which file).
TEST_F(MergeTest, LongReferencesAndDeepNestingAreReadOrRefused) {
  // The root is level 1 and the image level 2, so depth - 2 further elements are added: depth 5
  // gives annotations, image and three nested <a>.
  auto nested = [](int depth) {
    std::string s = "<annotations><image name=\"n\">";
    for (int k = 2; k < depth; ++k) s += "<a>";
    for (int k = 2; k < depth; ++k) s += "</a>";
    return s + "</image></annotations>";
  };
  auto named = [](const std::string& name) { return "<annotations>\n  <image name=\"" + name + "\"/></annotations>"; };
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><annotations><image name=\"";
  // The outcomes stand for no exception, an XmlParseError and a quorel::Refusal. A document that
  // is well-formed but too deep is thus told apart from a broken one.
  enum Outcome { kMerged, kNotWellFormed, kTooDeep };
  // The rules apply to the value of a reference, not to its length: zeros in front change nothing,
  // and 55296 is the surrogate U+D800 in decimal. 4294967361 is 2^32 + 65, which a 32-bit sum
  // would take for 65, the letter 'A'.
  struct Case {
    const char* what;
    std::string text;
    Outcome outcome;
    std::string name_read;  // kMerged: the image's name as read back from the output
  } cases[] = {
      {"leading zeros, allowed character", named("&#0000000065;&#x00000000042;"), kMerged, "AB"},
      {"many zeros, allowed character", named("a&#" + std::string(5000, '0') + "67;"), kMerged, "aC"},
      {"long U+0001", named("a&#00000000001;"), kNotWellFormed, ""},
      {"long U+0000", named("a&#00000000000;b"), kNotWellFormed, ""},
      {"long U+FFFE", named("&#x0000000FFFE;"), kNotWellFormed, ""},
      {"long surrogate", named("&#00000055296;"), kNotWellFormed, ""},
      {"wraps round to 'A' in 32 bits", named("&#4294967361;"), kNotWellFormed, ""},
      {"past U+10FFFF", named("&#x110000;"), kNotWellFormed, ""},
      {"U+0000 in ISO-8859-1", latin1 + "a&#0;b\"/></annotations>", kNotWellFormed, ""},
      {"long U+0001 in ISO-8859-1", latin1 + "a&#x000000000001;\"/></annotations>", kNotWellFormed, ""},
      {"ISO-8859-1 with a long allowed reference", latin1 + "&#x00000000000E9;\"/></annotations>", kMerged,
       "\xC3\xA9"},
      {"nested as deep as allowed", nested(qm::kMaxDepth), kMerged, "n"},
      {"nested one level deeper", nested(qm::kMaxDepth + 1), kTooDeep, ""},
      {"nested 100,000 deep", nested(100000), kTooDeep, ""},
  };
  for (const Case& c : cases) {
    const std::string p = write("in.xml", c.text);
    try {
      std::vector<qm::ParsedInput> all{qm::parse_xml(p)};
      if (c.outcome != kMerged) {
        ADD_FAILURE() << c.what << ": not refused";
        continue;
      }
      const std::string out = (dir_ / "out.xml").string();
      qm::save_xml(qm::build_merged_xml(all, {}), out);
      qm::ParsedInput back = qm::parse_xml(out);
      // The stand-by text "(no image)" makes a wrong number of images fail the comparison instead
      // of reading a node that is not there.
      EXPECT_EQ(back.images.size() == 1 ? back.images[0].attribute("name").value() : "(no image)", c.name_read)
          << c.what;
    } catch (const qm::XmlParseError& e) {
      // Also catches a row that should have merged or been found too deep but was called not
      // well-formed.
      EXPECT_EQ(c.outcome, kNotWellFormed) << c.what << ": " << e.what();
      // A UTF-8 file is refused where the reference starts: line 2, after `  <image name="`
      // and any characters before it.
      if (c.text.find("ISO-8859-1") == std::string::npos) {
        // The column is the zero-based offset in the line. `  <image name="` is 15 characters
        // long, so a reference that opens the name is at column 15, and one after an "a" at column
        // 16.
        const long column = static_cast<long>(c.text.find("&#") - c.text.find("  <image"));
        EXPECT_EQ(std::string(e.what()), "not well-formed (invalid character): line 2, column " + std::to_string(column))
            << c.what;
        EXPECT_EQ(e.line, 2) << c.what;
      }
    } catch (const quorel::Refusal& e) {
      EXPECT_EQ(c.outcome, kTooDeep) << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), p + " nests elements more than " + std::to_string(qm::kMaxDepth) +
                                           " levels deep, which no CVAT file does; it is not merged");
    }
  }
}

TEST_F(MergeTest, MissingAndUnreadableInputs) {
  EXPECT_THROW(
      {
        try {
          qm::parse_xml((dir_ / "nope.xml").string());
        } catch (const qm::XmlNotFound& e) {
          // The message is checked here and the exception thrown on, because EXPECT_THROW sees
          // only the type of what leaves its block.
          EXPECT_EQ(std::string(e.what()), "XML not found: " + (dir_ / "nope.xml").string());
          throw;
        }
      },
      qm::XmlNotFound);
  // A folder is there but cannot be read as a file, so it gives OsError and not XmlNotFound.
  EXPECT_THROW(qm::parse_xml(dir_.string()), quorel::OsError);
}

TEST_F(MergeTest, SavesThroughATemporaryFileAndCreatesFolders) {
  const std::string a = write("a.xml", kFirst);
  std::vector<qm::ParsedInput> all{qm::parse_xml(a)};
  qm::MergedTree tree = qm::build_merged_xml(all, all[0].labels);
  // Neither x nor y exists yet; save_xml has to make both.
  const std::string out = (dir_ / "x" / "y" / "merged.xml").string();
  qm::save_xml(tree, out);
  EXPECT_EQ(read(out), qm::to_xml_text(tree));
  int entries = 0;
  // Adds 1 for a regular file and 0 for anything else.
  for (auto& e : fsys::directory_iterator(dir_ / "x" / "y")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1) << "no temporary file may be left behind";
  // Over an existing file: replaced whole.
  std::ofstream(out) << "old content that is longer than nothing";
  qm::save_xml(tree, out);
  EXPECT_EQ(read(out), qm::to_xml_text(tree));
}

TEST_F(MergeTest, RefusesToWriteOverAnInput) {
  const std::string a = write("a.xml", kFirst);
  std::vector<qm::ParsedInput> all{qm::parse_xml(a)};
  qm::MergedTree tree = qm::build_merged_xml(all, all[0].labels);
  const std::string link = (dir_ / "link.xml").string();
  fsys::create_symlink(a, link);
  const std::string hard = (dir_ / "hard.xml").string();
  // A hard link has a path of its own and no link to follow, so comparing resolved paths would
  // miss it; the files themselves have to be compared.
  fsys::create_hard_link(a, hard);
  // Through a folder that does not exist yet, "missing/.." still leads back to the input.
  const std::string via_missing = (dir_ / "missing" / ".." / "a.xml").string();
  for (const std::string& out : {a, link, hard, (dir_ / "." / "a.xml").string(), via_missing}) {
    EXPECT_THROW(qm::save_xml(tree, out), quorel::Refusal) << out;
    // Read again after each attempt, since a refusal that came after the file had been opened for
    // writing would already have emptied it.
    EXPECT_EQ(read(a), kFirst);
  }
  EXPECT_FALSE(fsys::exists(dir_ / "missing")) << "refused before any folder is made";
  EXPECT_TRUE(quorel::fs::same_file(a, via_missing));
  EXPECT_TRUE(quorel::fs::same_file(a, link));
  EXPECT_FALSE(quorel::fs::same_file(a, (dir_ / "missing.xml").string()));
}

TEST_F(MergeTest, WritesThroughALinkedOutput) {
  const std::string a = write("a.xml", kFirst);
  const std::string target = write("target.xml", "old");
  const std::string link = (dir_ / "out.xml").string();
  fsys::create_symlink(target, link);
  std::vector<qm::ParsedInput> all{qm::parse_xml(a)};
  qm::MergedTree tree = qm::build_merged_xml(all, all[0].labels);
  qm::save_xml(tree, link);
  // Renaming a new file onto the link itself would replace the link and leave the target old; the
  // save has to act on the file that the link points to.
  EXPECT_TRUE(fsys::is_symlink(link));
  EXPECT_EQ(read(target), qm::to_xml_text(tree));
}

TEST_F(MergeTest, FailedWriteLeavesTheOldFile) {
  const std::string a = write("a.xml", kFirst);
  const std::string out = write("out.xml", "previous");
  // The write fails part-way in a child limited to small files (this binds root too).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit below holds for the whole process, so only a child may set it. The child leaves
  // through _exit, which skips destructors and the rest of the test run; otherwise its own
  // TearDown would delete the folder the parent still checks.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Files may grow to 100 bytes, less than the merged text needs. With SIGXFSZ ignored, going
    // past that makes the write fail with an error instead of killing the child.
    struct rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Stays 1 when the save reports nothing, and turns 0 only on OsError.
    int code = 1;
    try {
      std::vector<qm::ParsedInput> all{qm::parse_xml(a)};
      qm::save_xml(qm::build_merged_xml(all, all[0].labels), out);
    } catch (const quorel::OsError&) {
      code = 0;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // False if a signal ended the child, in which case the exit code below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write must be reported";
  EXPECT_EQ(read(out), "previous");
  int entries = 0;
  for (auto& e : fsys::directory_iterator(dir_)) entries += e.is_regular_file();
  // The two are a.xml and out.xml.
  EXPECT_EQ(entries, 2) << "no temporary file may be left behind";
}

TEST_F(MergeTest, JoinsPathsLikePosixpath) {
  // A slash is added only where none is there, an absolute second part replaces the first, and an
  // empty one leaves a trailing slash.
  EXPECT_EQ(qm::join_path("imgs", "a/b.jpg"), "imgs/a/b.jpg");
  EXPECT_EQ(qm::join_path("imgs/", "a.jpg"), "imgs/a.jpg");
  EXPECT_EQ(qm::join_path("imgs", "/abs/a.jpg"), "/abs/a.jpg");
  EXPECT_EQ(qm::join_path("imgs", ""), "imgs/");
}
