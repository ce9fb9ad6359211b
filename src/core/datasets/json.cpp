/*
 * Parses JSON text into a tree of Values kept in a Document's arena, or walks the same grammar
 * only to validate it and collect the top-level keys. Parser gathers finished values on stack_;
 * closing a container moves its members into the arena as one block and leaves a single Value in
 * their place. Values are therefore views, usable only while the Document's chunks exist. The
 * functions before the parser look up members and print or test values by Python's rules.
 */
#include "core/datasets/json.hpp"

#include <sys/mman.h>

#include <charconv>
#include <new>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/datasets/pyconv.hpp"

namespace quorel::datasets::json {

namespace {
constexpr std::size_t kValueChunk = 1 << 18;  // 4 MB
constexpr std::size_t kCharChunk = 1 << 22;

// Quotes text as Python's repr does: single quotes, unless the text has a single quote and no
// double one. So it's becomes "it's", while text with both kinds keeps single quotes and escapes
// the inner ones. Bytes from 0x80 up are copied, which keeps UTF-8 intact.
std::string py_repr_text(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(q);
  return out;
}

// Strings inside a container are quoted, whereas py_str prints a string on its own bare. The two
// functions call each other once per nesting level, so the parser's depth limit bounds the
// recursion.
void append_repr(const Value& v, std::string& out) {
  if (v.type == Type::string) {
    out += py_repr_text(v.str());
  } else {
    out += py_str(v);
  }
}
}  // namespace

// An object's array alternates keys and values, and n counts the pairs: key k is at a[2k], its
// value right after. The scan runs on to the end so that the last duplicate wins: {"a":1,"a":2}
// gives 2. A missing key and a value that is no object both give nullptr.
const Value* Value::get(std::string_view key) const {
  if (type != Type::object) return nullptr;
  const Value* found = nullptr;
  for (std::uint32_t k = 0; k < n; ++k)
    if (a[2 * k].str() == key) found = &a[2 * k + 1];
  return found;
}

// A repeated key keeps its first position but takes its last value, like a Python dict:
// {"a":1,"b":2,"a":3} lists a=3, then b=2. The views and pointers refer to `obj`'s own storage.
std::vector<std::pair<std::string_view, const Value*>> distinct_members(const Value& obj) {
  std::vector<std::pair<std::string_view, const Value*>> out;
  if (obj.type != Type::object) return out;
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(obj.n);
  for (std::uint32_t k = 0; k < obj.n; ++k) {
    // emplace leaves an existing entry alone, so for a repeat it->second is still the index of the
    // key's first place in `out`.
    const auto [it, fresh] = at.emplace(obj.a[2 * k].str(), out.size());
    if (fresh) out.emplace_back(obj.a[2 * k].str(), &obj.a[2 * k + 1]);
    else out[it->second].second = &obj.a[2 * k + 1];
  }
  return out;
}

bool truthy(const Value& v) {
  switch (v.type) {
    case Type::null: return false;
    case Type::boolean: return v.b;
    case Type::integer: return v.i != 0;
    // An integer is kept as digits only when it does not fit 64 bits, so it cannot be zero.
    case Type::bigint: return true;
    case Type::real: return v.d != 0.0;  // nan is true, as in the interpreter
    case Type::string:
    case Type::array:
    // n is a byte count, an element count or a pair count here, and zero means empty in each case.
    case Type::object: return v.n != 0;
  }
  return false;
}

std::string py_str(const Value& v) {
  switch (v.type) {
    case Type::null: return "None";
    case Type::boolean: return v.b ? "True" : "False";
    case Type::integer: return std::to_string(v.i);
    // Big integers are stored as their source digits, so they print exactly.
    case Type::bigint:
    case Type::string: return std::string(v.str());
    case Type::real: return py_float_repr(v.d);
    case Type::array: {
      std::string out = "[";
      for (std::uint32_t k = 0; k < v.n; ++k) {
        if (k) out += ", ";
        append_repr(v.a[k], out);
      }
      return out + "]";
    }
    case Type::object: {
      std::string out = "{";
      for (std::uint32_t k = 0; k < v.n; ++k) {
        if (k) out += ", ";
        append_repr(v.a[2 * k], out);
        out += ": ";
        append_repr(v.a[2 * k + 1], out);
      }
      return out + "}";
    }
  }
  return "";
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer each request gets a block of its own, so running past one array is caught
// instead of landing in its neighbour within a shared chunk.
#define QUOREL_JSON_PLAIN_ALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOREL_JSON_PLAIN_ALLOC 1
#endif
#endif
#ifndef QUOREL_JSON_PLAIN_ALLOC
#define QUOREL_JSON_PLAIN_ALLOC 0
#endif

// Releases a chunk the way it was obtained. munmap needs the length again, which is why the
// deleter carries it.
void Document::Unmap::operator()(void* p) const {
  if (!p) return;
  if (plain) ::operator delete(p);
  else ::munmap(p, bytes);
}

void* Document::map_chunk(std::size_t bytes, std::vector<Chunk>& into) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, not with a null pointer.
  if (p == MAP_FAILED) throw std::bad_alloc();
  // From here on the chunk list owns the mapping; the returned pointer is only a view of it.
  into.emplace_back(p, Unmap{bytes});
  return p;
}

// Hands out consecutive slices of a shared chunk, which are freed together with the chunk and not
// one by one. Zero values need no storage and give nullptr.
Value* Document::alloc_values(std::size_t n) {
  if (n == 0) return nullptr;
  if constexpr (QUOREL_JSON_PLAIN_ALLOC) {
    value_chunks_.emplace_back(::operator new(n * sizeof(Value)), Unmap{n * sizeof(Value), true});
    return static_cast<Value*>(value_chunks_.back().get());
  }
  // A request for more than 65,536 values, a quarter of a chunk, gets its own mapping and leaves
  // the current chunk in use. Thus starting a new chunk for a smaller request abandons less than a
  // quarter of the old one.
  if (n > kValueChunk / 4) return static_cast<Value*>(map_chunk(n * sizeof(Value), value_chunks_));
  if (n > value_left_) {
    // The previous chunk stays in the list, since Values already handed out point into it.
    value_next_ = static_cast<Value*>(map_chunk(kValueChunk * sizeof(Value), value_chunks_));
    value_left_ = kValueChunk;
  }
  Value* p = value_next_;
  value_next_ += n;
  value_left_ -= n;
  return p;
}

// The same scheme for text, with requests over 1 MB mapped separately. No terminator is added,
// because strings are kept as pointer and length.
char* Document::alloc_chars(std::size_t n) {
  if (n == 0) return nullptr;
  if constexpr (QUOREL_JSON_PLAIN_ALLOC) {
    char_chunks_.emplace_back(::operator new(n), Unmap{n, true});
    return static_cast<char*>(char_chunks_.back().get());
  }
  if (n > kCharChunk / 4) return static_cast<char*>(map_chunk(n, char_chunks_));
  if (n > char_left_) {
    char_next_ = static_cast<char*>(map_chunk(kCharChunk, char_chunks_));
    char_left_ = kCharChunk;
  }
  char* p = char_next_;
  char_next_ += n;
  char_left_ -= n;
  return p;
}

// Good for a single pass over one text: p_ starts at 0 and is not reset. Errors leave as
// ParseError from wherever they occur, so no half-built tree is returned.
class Parser {
 public:
  Parser(Document& doc, std::string_view text) : doc_(doc), t_(text) {}

  // Validation only: the same grammar, nothing stored except the top-level keys.
  std::optional<std::vector<std::string>> check() {
    // Must be set before run(), because strings, numbers and containers each branch on it.
    skip_only_ = true;
    run();
    // Reached only after the whole text has been validated, so malformed text throws even when it
    // does not start with '{'.
    if (!top_is_object_) return std::nullopt;
    return std::move(top_keys_);
  }

  Value run() {
    if (t_.size() >= 3 && static_cast<unsigned char>(t_[0]) == 0xEF &&
        static_cast<unsigned char>(t_[1]) == 0xBB && static_cast<unsigned char>(t_[2]) == 0xBF)
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    ws();
    if (p_ >= t_.size()) fail("Expecting value", p_);
    top_is_object_ = t_[p_] == '{';
    value();
    ws();
    // One value is the whole document: "1 2" fails at position 2.
    if (p_ != t_.size()) fail("Extra data", p_);
    if (skip_only_) return Value();
    // Each finished container has collapsed into one Value, so exactly one is left here, the root.
    Value v = stack_.back();
    stack_.clear();
    return v;
  }

 private:
  // Works out line and column by rescanning from the start, so normal parsing pays nothing for
  // them. `pos` is a byte offset, but characters are reported: in ["é" x] the x is at byte 6 yet
  // is char 5, column 6.
  [[noreturn]] void fail(const std::string& msg, std::size_t pos, bool too_deep = false) {
    // Line and column counted in characters, as the interpreter's decoder reports them.
    std::size_t line = 1, last_nl = std::string_view::npos, chars = 0, col_chars = 0;
    for (std::size_t k = 0; k < pos && k < t_.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(t_[k]);
      // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts each character once.
      bool lead = (c & 0xC0) != 0x80;
      if (lead) ++chars;
      if (c == '\n') {
        ++line;
        last_nl = k;
        col_chars = 0;
      } else if (lead) {
        ++col_chars;
      }
    }
    (void)last_nl;
    throw ParseError(msg, chars, line, col_chars + 1, too_deep);
  }

  void ws() {
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++p_;
      else break;
    }
  }

  // Moves p_ only on a full match, so a failed attempt leaves the position for the error message.
  bool lit(std::string_view w) {
    if (t_.compare(p_, w.size(), w) == 0) {
      p_ += w.size();
      return true;
    }
    return false;
  }

  void push_real(double d) {
    Value v;
    v.type = Type::real;
    v.d = d;
    stack_.push_back(v);
  }

  // One value that is not a container, pushed on stack_.
  void scalar() {
    if (p_ >= t_.size()) fail("Expecting value", p_);
    char c = t_[p_];
    switch (c) {
      case '"': {
        std::size_t start = p_;
        std::string_view s = string(start);
        Value v;
        v.type = Type::string;
        v.n = static_cast<std::uint32_t>(s.size());
        v.s = s.data();
        stack_.push_back(v);
        return;
      }
      case 'n':
        // A default-constructed Value is null.
        if (lit("null")) { stack_.emplace_back(); return; }
        break;
      case 't':
        if (lit("true")) { Value v; v.type = Type::boolean; v.b = true; stack_.push_back(v); return; }
        break;
      case 'f':
        if (lit("false")) { Value v; v.type = Type::boolean; v.b = false; stack_.push_back(v); return; }
        break;
      case 'N':
        if (lit("NaN")) { push_real(std::numeric_limits<double>::quiet_NaN()); return; }
        break;
      case 'I':
        if (lit("Infinity")) { push_real(std::numeric_limits<double>::infinity()); return; }
        break;
      case '-':
        // Has to be tried before number(), which accepts a minus sign only when a digit follows.
        if (t_.compare(p_, 9, "-Infinity") == 0) {
          p_ += 9;
          push_real(-std::numeric_limits<double>::infinity());
          return;
        }
        [[fallthrough]];
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (number()) return;
        }
        break;
    }
    fail("Expecting value", p_);
  }

  // Takes the longest valid number and leaves the rest for the caller to refuse: "01" reads as 0,
  // and the leftover 1 is then an error. p_ moves only once a number is certain.
  bool number() {
    std::size_t start = p_, k = p_;
    if (k < t_.size() && t_[k] == '-') ++k;
    if (k >= t_.size()) return false;
    if (t_[k] == '0') {
      ++k;
    } else if (t_[k] >= '1' && t_[k] <= '9') {
      while (k < t_.size() && t_[k] >= '0' && t_[k] <= '9') ++k;
    } else {
      return false;
    }
    bool is_int = true;
    if (k + 1 < t_.size() && t_[k] == '.' && t_[k + 1] >= '0' && t_[k + 1] <= '9') {
      is_int = false;
      k += 1;
      while (k < t_.size() && t_[k] >= '0' && t_[k] <= '9') ++k;
    }
    if (k < t_.size() && (t_[k] == 'e' || t_[k] == 'E')) {
      // Looks ahead with a separate index, so an exponent without digits is not consumed: "2e+"
      // reads as 2 and leaves "e+".
      std::size_t e = k + 1;
      if (e < t_.size() && (t_[e] == '+' || t_[e] == '-')) ++e;
      if (e < t_.size() && t_[e] >= '0' && t_[e] <= '9') {
        is_int = false;
        while (e < t_.size() && t_[e] >= '0' && t_[e] <= '9') ++e;
        k = e;
      }
    }
    std::string_view num = t_.substr(start, k - start);
    p_ = k;
    Value v;
    // When only validating, a placeholder stands for the number, so the conversions below are
    // skipped.
    if (skip_only_) {
      stack_.push_back(v);
      return true;
    }
    if (is_int) {
      std::int64_t i = 0;
      auto r = std::from_chars(num.data(), num.data() + num.size(), i);
      // The digits were already checked, so a failure here means the range was exceeded:
      // 9223372036854775807 is an integer, and one more becomes a bigint kept as text.
      if (r.ec == std::errc()) {
        v.type = Type::integer;
        v.i = i;
      } else {
        char* dst = doc_.alloc_chars(num.size());
        std::memcpy(dst, num.data(), num.size());
        v.type = Type::bigint;
        v.s = dst;
        v.n = static_cast<std::uint32_t>(num.size());
      }
    } else {
      double d = 0;
      auto r = std::from_chars(num.data(), num.data() + num.size(), d);
      if (r.ec == std::errc::result_out_of_range) {
        auto ep = num.find_first_of("eE");
        bool tiny = ep != std::string_view::npos && ep + 1 < num.size() && num[ep + 1] == '-';
        bool neg = num[0] == '-';
        d = tiny ? (neg ? -0.0 : 0.0)
                 : (neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
      }
      v.type = Type::real;
      v.d = d;
    }
    stack_.push_back(v);
    return true;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // `at` is the first hex digit, so errors point one back, at the 'u'. Exactly four digits are
  // read, each shifting the result by four bits.
  unsigned read_hex4(std::size_t at) {
    if (at + 4 > t_.size()) fail("Invalid \\uXXXX escape", at - 1);
    unsigned u = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexval(t_[at + k]);
      if (h < 0) fail("Invalid \\uXXXX escape", at - 1);
      u = u * 16 + static_cast<unsigned>(h);
    }
    return u;
  }

  // The size of the code point picks one to four bytes: U+00E9 falls in the second branch and
  // becomes C3 A9.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Parses the string starting at the quote at p_; returns its decoded text in the arena.
  std::string_view string(std::size_t start) {
    std::size_t k = p_ + 1;
    // Fast path: no escapes.
    std::size_t e = k;
    while (e < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[e]);
      // A backslash or a control character also ends the fast scan; the slower loop below then
      // decodes the first and reports the second.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++e;
    }
    if (e >= t_.size()) fail("Unterminated string starting at", start);
    if (t_[e] == '"') {
      p_ = e + 1;
      // When only validating, the result is a view of the input itself and nothing is copied.
      if (skip_only_) return t_.substr(k, e - k);
      char* dst = doc_.alloc_chars(e - k);
      // An empty string gets a null pointer from alloc_chars, which must not be passed to memcpy.
      if (e > k) std::memcpy(dst, t_.data() + k, e - k);
      return {dst, e - k};
    }
    std::string out(t_.substr(k, e - k));
    k = e;
    while (true) {
      if (k >= t_.size()) fail("Unterminated string starting at", start);
      unsigned char c = static_cast<unsigned char>(t_[k]);
      if (c == '"') break;
      if (c < 0x20) fail("Invalid control character at", k);
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++k;
        continue;
      }
      if (k + 1 >= t_.size()) fail("Unterminated string starting at", start);
      char esc = t_[k + 1];
      // Steps past the backslash and its letter, so for 'u' k is at the first hex digit, and k - 2
      // is the backslash in the error below.
      k += 2;
      switch (esc) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned u = read_hex4(k);
          k += 4;
          if (u >= 0xD800 && u <= 0xDBFF && k + 6 <= t_.size() && t_[k] == '\\' && t_[k + 1] == 'u') {
            unsigned lo = read_hex4(k + 2);
            // If the second escape is not a low surrogate, k stays put and the next round decodes
            // that escape on its own.
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
              k += 6;
            }
          }
          // A lone surrogate cannot be held in UTF-8 text; it becomes U+FFFD.
          if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
          put_utf8(out, u);
          break;
        }
        default: fail("Invalid \\escape", k - 2);
      }
    }
    p_ = k + 1;
    // The decoded text is copied even when only validating, because a view of the local `out`
    // would dangle.
    char* dst = doc_.alloc_chars(out.size());
    if (!out.empty()) std::memcpy(dst, out.data(), out.size());
    return {dst, out.size()};
  }

  // Object keys repeat across a document: each distinct short key is stored once.
  std::string_view key_string(std::size_t start) {
    std::size_t k = p_ + 1, e = k;
    // The scan stops soon after 32 bytes, so a long key is not read through twice at full length.
    // Long keys and keys with escapes go to string() and are not shared.
    while (e < t_.size() && e - k <= 32) {
      unsigned char c = static_cast<unsigned char>(t_[e]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++e;
    }
    if (e < t_.size() && t_[e] == '"' && e - k <= 32) {
      std::string_view raw = t_.substr(k, e - k);
      auto it = keys_.find(raw);
      if (it != keys_.end()) {
        // On a hit string() is not called, so the position has to be moved past the closing quote
        // here.
        p_ = e + 1;
        return it->second;
      }
      std::string_view stored = string(start);
      keys_.emplace(stored, stored);
      return stored;
    }
    return string(start);
  }

  // Replaces the values above `base` with one Value for the container. `count` is the number of
  // elements or members, so an object has twice as many values on the stack.
  void finish_container(Type type, std::size_t base, std::size_t count) {
    if (skip_only_) {
      stack_.resize(base);
      stack_.emplace_back();
      return;
    }
    std::size_t nvals = stack_.size() - base;
    Value* dst = doc_.alloc_values(nvals);
    // Copied before stack_ shrinks. Nested containers are already in the arena, so the pointers
    // inside the copied Values stay valid.
    if (nvals) std::memcpy(static_cast<void*>(dst), stack_.data() + base, nvals * sizeof(Value));
    stack_.resize(base);
    Value v;
    v.type = type;
    v.n = static_cast<std::uint32_t>(count);
    v.a = dst;
    stack_.push_back(v);
  }

  // An object member's key and its ':' (the value follows). `depth` is the object's own depth.
  void member_key(std::size_t depth) {
    ws();
    // This also refuses a trailing comma: in {"a":1,} the '}' stands where a key must begin.
    if (p_ >= t_.size() || t_[p_] != '"') fail("Expecting property name enclosed in double quotes", p_);
    std::size_t start = p_;
    std::string_view key = key_string(start);
    // Depth 0 is the outermost object. Keys are recorded as met, so repeats stay in the list.
    if (skip_only_ && depth == 0) top_keys_.emplace_back(key);
    Value kv;
    kv.type = Type::string;
    kv.n = static_cast<std::uint32_t>(key.size());
    kv.s = key.data();
    stack_.push_back(kv);
    ws();
    if (p_ >= t_.size() || t_[p_] != ':') fail("Expecting ':' delimiter", p_);
    ++p_;
    ws();
  }

  // One whole value, containers included. The open containers live on a heap stack of their
  // own rather than in recursion, so nesting costs no thread stack at all; it is still limited
  // (kMaxDepth), which keeps the recursive printers of decoded values (py_str) shallow.
  void value() {
    struct Open {
      bool object;
      // `base` is the height of stack_ when the container opened, and everything above it belongs
      // to that container.
      std::size_t base, count;
    };
    std::vector<Open> open;
    while (true) {
      ws();
      if (p_ < t_.size() && (t_[p_] == '{' || t_[p_] == '[')) {
        // Tested before the new container is entered, so at most kMaxDepth are open at once; even
        // an empty one beyond that is refused.
        if (open.size() >= kMaxDepth)
          fail("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels", p_, /*too_deep=*/true);
        const bool object = t_[p_] == '{';
        ++p_;
        ws();
        if (p_ < t_.size() && t_[p_] == (object ? '}' : ']')) {
          ++p_;
          // The current height serves as base, so the container takes no values from the stack.
          finish_container(object ? Type::object : Type::array, stack_.size(), 0);
        } else {
          // Recorded before member_key pushes the first key, otherwise base would lie above that
          // key and lose it.
          open.push_back(Open{object, stack_.size(), 0});
          if (object) member_key(open.size() - 1);
          continue;  // its first value
        }
      } else {
        scalar();
      }
      // A value is complete: close every container that ends here.
      bool more = false;
      // One value may end several containers. In [[1]] the first ']' closes the inner array, which
      // then counts as an element of the outer one, and the second closes that. A comma stops the
      // loop, as another value must follow.
      while (!open.empty() && !more) {
        Open& o = open.back();
        ++o.count;
        ws();
        if (p_ < t_.size() && t_[p_] == ',') {
          ++p_;
          if (o.object) member_key(open.size() - 1);
          more = true;
        } else if (p_ < t_.size() && t_[p_] == (o.object ? '}' : ']')) {
          ++p_;
          finish_container(o.object ? Type::object : Type::array, o.base, o.count);
          open.pop_back();
        } else {
          fail("Expecting ',' delimiter", p_);
        }
      }
      if (!more) return;
    }
  }

  Document& doc_;
  // Only a view: the text must stay alive until parsing has finished.
  std::string_view t_;
  std::size_t p_ = 0;
  std::vector<Value> stack_;
  // Maps a short key to its stored text; both views refer to the same bytes.
  std::unordered_map<std::string_view, std::string_view> keys_;
  bool skip_only_ = false, top_is_object_ = false;
  std::vector<std::string> top_keys_;
};

// The keys come back as owned strings, so neither the scratch arena nor the text is needed
// afterwards. nullopt means valid JSON whose top level is not an object; malformed text throws
// ParseError.
std::optional<std::vector<std::string>> top_level_keys(std::string_view text) {
  Document scratch;
  Parser parser(scratch, text);
  return parser.check();
}

// Strings, keys and big integers are copied into the arena, so `text` may be released once this
// returns. Values point into the chunks rather than into the Document object.
Document Document::parse(std::string_view text) {
  Document doc;
  Parser parser(doc, text);
  doc.root_ = parser.run();
  return doc;
}

}  // namespace quorel::datasets::json
