// A compact JSON document model for the dataset readers. Follows the interpreter's json
// module where files rely on it: NaN/Infinity/-Infinity words, integers of any size (kept as
// text when they exceed 64 bits), duplicate keys where the last one wins, no byte-order mark.
// Values live in chunked arenas, 16 bytes each, so a large COCO file costs less memory than
// its decoded Python form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::datasets::json {

enum class Type : std::uint8_t { null, boolean, integer, bigint, real, string, array, object };

struct Value {
  Type type = Type::null;
  std::uint32_t n = 0;  // characters of a string/bigint, elements of an array, members of an object
  union {
    double d;
    std::int64_t i;
    bool b;
    const char* s;
    const Value* a;  // arrays: n values; objects: 2n values, key then value
  };
  Value() : i(0) {}

  bool is_null() const { return type == Type::null; }
  bool is_string() const { return type == Type::string; }
  bool is_array() const { return type == Type::array; }
  bool is_object() const { return type == Type::object; }
  bool is_number() const { return type == Type::integer || type == Type::bigint || type == Type::real; }
  std::string_view str() const { return {s, n}; }
  const Value* begin() const { return a; }
  const Value* end() const { return a + (type == Type::object ? 2 * std::size_t(n) : n); }
  // Object member lookup; with duplicate keys the last one counts. nullptr when absent.
  const Value* get(std::string_view key) const;
};

// An object's distinct keys in first-seen order, each with the value that counts (its last), as
// iterating the decoded dict gives them; in time linear in the object's size.
std::vector<std::pair<std::string_view, const Value*>> distinct_members(const Value& obj);

// Truth value as the interpreter sees the decoded value: null, false, 0, "", [], {} are false.
bool truthy(const Value& v);
// str() of the decoded value (repr for texts inside containers), as the interpreter prints it.
std::string py_str(const Value& v);

// Most arrays and objects a document may nest inside one another: far beyond any annotation file.
inline constexpr std::size_t kMaxDepth = 512;

struct ParseError : std::runtime_error {
  ParseError(const std::string& msg, std::size_t pos_, std::size_t line_, std::size_t col_, bool too_deep_ = false)
      : std::runtime_error(msg), pos(pos_), line(line_), col(col_), too_deep(too_deep_) {}
  std::size_t pos, line, col;  // char offset, 1-based line and column
  bool too_deep;               // nested deeper than kMaxDepth (not a fault of the syntax)
};

// Checks that `text` is one valid JSON document, as parse() would accept it, without building
// it; returns the top-level object's keys (nothing when the top level is no object). Throws
// ParseError like parse().
std::optional<std::vector<std::string>> top_level_keys(std::string_view text);

class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  const Value& root() const { return root_; }

  // Parses UTF-8 text (already validated). Throws ParseError.
  static Document parse(std::string_view text);

 private:
  friend class Parser;
  Value* alloc_values(std::size_t n);
  char* alloc_chars(std::size_t n);
  // Chunks are mapped straight from the system, so a freed document goes back to it at once
  // rather than staying in the allocator's heap. Under AddressSanitizer every request is a
  // plain allocation of its own instead (`plain`), so a read past one is reported.
  struct Unmap {
    std::size_t bytes = 0;
    bool plain = false;
    void operator()(void* p) const;
  };
  using Chunk = std::unique_ptr<void, Unmap>;
  void* map_chunk(std::size_t bytes, std::vector<Chunk>& into);
  std::vector<Chunk> value_chunks_;
  std::vector<Chunk> char_chunks_;
  std::size_t value_left_ = 0, char_left_ = 0;
  Value* value_next_ = nullptr;
  char* char_next_ = nullptr;
  Value root_;
};

}  // namespace quorel::datasets::json
