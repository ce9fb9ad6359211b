// CVAT for images 1.1 XML and COCO JSON documents of one prediction run, written byte for byte
// in the layout the readers and earlier runs rely on (minidom's pretty-print for the XML, the
// json module's indent=2 for the JSON), plus the number forms both need.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::exporter {

// A number as the caller gave it: whole numbers stay whole in the COCO output. Whole numbers
// are exact as the interpreter's are: a difference or product of 64-bit ones that does not fit
// 64 bits is kept as a wide integer (sign and a 128-bit magnitude), never wrapped.
struct Num {
  enum Kind : std::uint8_t { Int, Float, Null, Wide };
  Kind kind = Int;
  bool neg = false;      // Wide: the sign
  std::int64_t i = 0;    // Int: the value; Wide: the low 64 bits of the magnitude
  double d = 0;
  std::uint64_t hi = 0;  // Wide: the high 64 bits of the magnitude

  static Num integer(std::int64_t v) { return {Int, false, v, static_cast<double>(v), 0}; }
  static Num real(double v) { return {Float, false, 0, v, 0}; }
  static Num null() { return {Null, false, 0, 0, 0}; }
  // A whole number of sign and magnitude: Int when it fits 64 bits, else Wide.
  static Num whole(bool negative, unsigned __int128 magnitude);
  bool is_whole() const { return kind == Int || kind == Wide; }
  unsigned __int128 magnitude() const;
  bool negative() const { return kind == Wide ? neg : i < 0; }
  // float() of the number (correctly rounded for whole numbers).
  double value() const;
};

// Exact for whole numbers (std::overflow_error past 128 bits, out of reach of 64-bit inputs),
// float arithmetic otherwise.
Num operator-(const Num& a, const Num& b);
Num operator*(const Num& a, const Num& b);
// a < b, exact between whole numbers.
bool num_less(const Num& a, const Num& b);

enum class DetType : std::uint8_t { BBox, Polygon, Polyline, Keypoint, Tag, Other };
DetType det_type(std::string_view type);

using PointN = std::array<Num, 2>;

struct Det {
  DetType type = DetType::Other;
  std::string type_text;  // as given, also for unknown types
  std::string label;      // UTF-8; lone surrogates encoded as themselves (surrogatepass)
  Num score;
  std::array<Num, 4> box;       // BBox
  std::vector<PointN> points;   // Polygon, Polyline
  Num x, y;                     // Keypoint
};

struct Image {
  std::string name;
  Num width, height;  // 0 when the caller has none
  std::vector<Det> dets;
};

// ---- number and text forms ----------------------------------------------------------------

// repr() of a float: the shortest text that reads back to the same double.
std::string py_float_repr(double v);
void append_float_repr(std::string& out, double v);
// round(v, 4) as the interpreter does it (correctly rounded, ties to even on the exact value).
double round4(double v);
// printf "%.2f" with Python's spelling of NaN and the infinities.
std::string fixed2(double v);
// The score text of a CVAT attribute: str(round(score, 4)).
std::string score_text(const Num& score);
// _pts_to_str: "x,y;x,y" with two decimals.
std::string points_text(const std::vector<PointN>& points);
// str() of a whole number, a float or None.
std::string num_text(const Num& n);

// ---- CVAT XML -----------------------------------------------------------------------------

// The whole document. `pretty` gives the file form (declaration, two-blank indentation, a line
// feed after every line); otherwise the compact form with no declaration and no whitespace.
// Characters XML 1.0 cannot carry (control characters other than tab, line feed and carriage
// return, lone surrogates, U+FFFE, U+FFFF) are written as U+FFFD. The label section lists every
// name of `class_names` and every label the detections use, each with its label_color.
std::string cvat_xml(const std::vector<Image>& images, bool pretty, const std::vector<std::string>& class_names = {});
// "#rrggbb" for a class name: the same name always gets the same vivid colour, and different
// names in practice different ones (its hue, saturation and value come from a hash of the name).
std::string label_color(std::string_view name);

// ---- COCO JSON ----------------------------------------------------------------------------

// Receives the COCO document value by value, in key order, so one layout feeds both the JSON
// text and the caller's own objects.
class CocoSink {
 public:
  virtual ~CocoSink() = default;
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void key(const char* k) = 0;  // a literal that lives for the program
  virtual void number(const Num& n) = 0;
  virtual void text(std::string_view s) = 0;
};

// Emits the document of `images`. Categories follow `class_names`; a label missing there gets a
// category of its own after them, in order of first appearance, or, without
// `extend_categories`, the id of the first category (1). A score that is not finite is emitted
// as null.
void emit_coco(const std::vector<Image>& images, const std::vector<std::string>& class_names,
               CocoSink& sink, bool extend_categories = true);

// Writes JSON exactly as json.dump(obj, indent=2, ensure_ascii=False) does, except that
// non-finite floats become null and lone surrogates \uXXXX escapes (both readable JSON).
class JsonWriter final : public CocoSink {
 public:
  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void key(const char* k) override;
  void number(const Num& n) override;
  void text(std::string_view s) override;
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(size_t n) { out_.reserve(n); }

 private:
  void before_value();
  void newline();
  void write_string(std::string_view s);
  std::string out_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

std::string coco_json(const std::vector<Image>& images, const std::vector<std::string>& class_names,
                      bool extend_categories = true);

}  // namespace quorel::exporter
