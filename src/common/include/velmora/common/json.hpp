// The program's one JSON value type, its strict reader and its writers.
//
// The reader is strict on purpose: peers and files are matched against exact
// shapes, so by default it refuses duplicate keys, keeps integers apart from
// floats ("-0", "1.0" and "1e3" are floats), caps nesting depth, accepts only
// white space after the value and requires valid UTF-8. A number beyond the
// range of a double ("1e400", "1e-400") is valid JSON: it reads as a float
// that keeps its text and is written back unchanged. Objects keep their member
// order, which the writers reproduce. Any thread may use these functions.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/common/result.hpp"

namespace velmora::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Kind { null, boolean, integer, floating, string, array, object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // A float too large or too small for a double, kept as its JSON text.
  static Value number_text(std::string text);

  // Builds an object from members in the given order.
  static Value object(std::initializer_list<Member> members = {});
  static Value array(std::initializer_list<Value> items = {});

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_integer() const { return kind() == Kind::integer; }
  bool is_float() const { return kind() == Kind::floating; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors assert the kind; check it first.
  bool as_bool() const;
  // The integer when it fits the asked type; false otherwise (also for floats).
  bool get_i64(std::int64_t& out) const;
  bool get_u64(std::uint64_t& out) const;
  // Any number as a double (a kept number text gives infinity or zero).
  double as_double() const;
  // The JSON text of a float kept as text, or nullptr.
  const std::string* number_text() const;
  const std::string& as_string() const;
  // A reader that owns the tree may move texts out of it.
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The member named `key` of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;
  // Replaces the member `key` or appends it; turns null into an object.
  Value& set(std::string key, Value value);
  // Appends to an array; turns null into an array.
  Value& push(Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  // Integers beyond int64's range are kept as uint64.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object,
               NumberText>
      v_;
};

struct ParseOptions {
  std::size_t max_depth = 128;
  // Keeps every member of a repeated key (the caller decides).
  bool allow_duplicate_keys = false;
  // A repeated key is read once, at its first position, with its last value.
  bool later_key_wins = false;
};

// Reads exactly one JSON value; only white space may follow it. Failure texts
// end with " at line L column C".
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Compact form: no white space, keys in member order, non-ASCII kept as UTF-8.
std::string write(const Value& value);
// Compact form with the keys of every object in ascending byte order, the
// form peers hash or compare.
std::string write_sorted(const Value& value);
// Pretty form: two-space indent, "key": value, empty containers as [] and {}.
std::string write_pretty(const Value& value);

// How a reader names an unexpected value: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& value);
// "invalid type: <describe(got)>, expected <expected>".
std::string type_mismatch(const Value& got, std::string_view expected);

// Reads an object as a strict record: every member goes to `visit` (whose
// error ends the read) and appears once, and each of `required` is present.
// Errors: "invalid type: <...>, expected a map", "duplicate field `k`",
// "missing field `k`", or the visitor's.
using MemberVisitor = std::function<Status(std::string_view key, const Value& value)>;
Status visit_record(const Value& value, std::initializer_list<std::string_view> required,
                    const MemberVisitor& visit);
// A visitor's readers of one member: a string, an unsigned 64-bit integer, or
// "unknown field `k`" for a key the record does not have.
Status read_member(const Value& value, std::string& out);
Status read_member(const Value& value, std::uint64_t& out);
Status unknown_member(std::string_view key);

// Quotes and escapes a string as JSON does.
std::string quote(std::string_view text);
// The same, appended to `out` (no temporary for large texts).
void append_quoted(std::string& out, std::string_view text);
// The length of `quote(text)`, without writing it.
std::size_t quoted_size(std::string_view text);
// The bytes `quote` writes for the character `c` between the quotation marks:
// 2 for the quotation mark, the backslash and the controls with a short
// escape, 6 for the other controls below U+0020, else its UTF-8 length.
std::size_t escaped_size(char32_t c);

}  // namespace velmora::json
