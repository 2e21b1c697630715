/*
 * A JSON value type, a strict parser, writers and helpers that read an object into typed fields.
 * Value keeps integers as int64 when they fit and as uint64 above that, floats as double, and the
 * original text of a number no finite double can hold. Parser walks a string_view with a single
 * position, reporting faults with a line and a byte column. write_impl serves the compact, pretty
 * and key-sorted writers, while append_quoted and the size helpers escape strings by the same
 * rules. visit_record and read_member check an object's members against what a record expects.
 */
#include "velmora/common/json.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "text_words.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::json {

// Values up to INT64_MAX are stored as int64 and only larger ones as uint64, so 5u and 5 end up in
// the same alternative.
Value::Value(unsigned long i) {
  if (i <= static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max()))
    v_ = static_cast<std::int64_t>(i);
  else v_ = static_cast<std::uint64_t>(i);
}

Value::Value(unsigned long long i) {
  if (i <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    v_ = static_cast<std::int64_t>(i);
  else v_ = static_cast<std::uint64_t>(i);
}

Value Value::number_text(std::string text) {
  Value v;
  v.v_ = NumberText{std::move(text)};
  return v;
}

Value Value::object(std::initializer_list<Member> members) { return Value(Object(members)); }
Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }

// Maps the variant's alternatives by index, so this must follow the order in which Value's variant
// declares them. Indexes 4 and 8 both count as floating, so a kept number text is a float to every
// caller; index 7 and anything above fall to object.
Kind Value::kind() const {
  switch (v_.index()) {
    case 0:
      return Kind::null;
    case 1:
      return Kind::boolean;
    case 2:
    case 3:
      return Kind::integer;
    case 4:
    case 8:
      return Kind::floating;
    case 5:
      return Kind::string;
    case 6:
      return Kind::array;
    default:
      return Kind::object;
  }
}

bool Value::as_bool() const { return std::get<bool>(v_); }

// Only the int64 alternative is read: a uint64, which always holds a value above INT64_MAX, fails
// here.
bool Value::get_i64(std::int64_t& out) const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    out = *i;
    return true;
  }
  return false;
}

// A negative int64 fails; any uint64 succeeds.
bool Value::get_u64(std::uint64_t& out) const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i < 0) return false;
    out = static_cast<std::uint64_t>(*i);
    return true;
  }
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    out = *u;
    return true;
  }
  return false;
}

double Value::as_double() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  // strtod gives plus or minus HUGE_VAL for a kept text too large for a double.
  if (auto* t = std::get_if<NumberText>(&v_)) return std::strtod(t->text.c_str(), nullptr);
  return std::get<double>(v_);
}

const std::string* Value::number_text() const {
  auto* t = std::get_if<NumberText>(&v_);
  return t ? &t->text : nullptr;
}

const std::string& Value::as_string() const { return std::get<std::string>(v_); }
std::string& Value::as_string() { return std::get<std::string>(v_); }
const Array& Value::as_array() const { return std::get<Array>(v_); }
Array& Value::as_array() { return std::get<Array>(v_); }
const Object& Value::as_object() const { return std::get<Object>(v_); }
Object& Value::as_object() { return std::get<Object>(v_); }

// A linear scan returning the first matching key. After parsing with allow_duplicate_keys alone, a
// repeated key's later values are never found here.
const Value* Value::find(std::string_view key) const {
  auto* obj = std::get_if<Object>(&v_);
  if (obj == nullptr) return nullptr;
  for (const auto& [k, v] : *obj)
    if (k == key) return &v;
  return nullptr;
}

// A null value becomes an empty object first. An existing key keeps its position and gets the new
// value; a new key is appended. The returned reference lasts only until the object next grows.
Value& Value::set(std::string key, Value value) {
  if (is_null()) v_ = Object{};
  auto& obj = as_object();
  for (auto& [k, v] : obj)
    if (k == key) return v = std::move(value);
  obj.emplace_back(std::move(key), std::move(value));
  return obj.back().second;
}

Value& Value::push(Value value) {
  // A null value becomes an empty array first; the returned reference lasts only until the array
  // next grows.
  if (is_null()) v_ = Array{};
  auto& arr = as_array();
  arr.push_back(std::move(value));
  return arr.back();
}

// Different kinds are never equal, so integer 1 and float 1.0 differ. Integers compare by value
// whichever alternative holds them: two values that fit int64 compare directly, otherwise both
// must read as u64, so -1 never equals a large unsigned value. Other kinds compare the variants as
// stored, so a kept number text never equals a double.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_integer()) {
    std::int64_t ia = 0, ib = 0;
    std::uint64_t ua = 0, ub = 0;
    if (a.get_i64(ia) && b.get_i64(ib)) return ia == ib;
    return a.get_u64(ua) && b.get_u64(ub) && ua == ub;
  }
  return a.v_ == b.v_;
}

namespace {

// Each key once, at its first position, holding its last value. Linear in the
// member count.
void collapse_repeated_keys(Object& object) {
  // The first pass only looks for a repeat and stops at the first one, so an object with unique
  // keys is left untouched. Its string_view keys may point into the members, since nothing is
  // moved during that pass. The second pass moves members out as it goes, so its keys are copied
  // strings: a view would point into a moved-from key. {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
  if (object.size() < 2) return;
  std::unordered_map<std::string_view, std::size_t> first_at;
  first_at.reserve(object.size());
  bool repeated = false;
  for (std::size_t i = 0; i < object.size() && !repeated; ++i)
    repeated = !first_at.try_emplace(object[i].first, i).second;
  if (!repeated) return;
  Object out;
  out.reserve(object.size());
  std::unordered_map<std::string, std::size_t> slot;
  for (auto& member : object) {
    auto it = slot.find(member.first);
    if (it == slot.end()) {
      slot.emplace(member.first, out.size());
      out.push_back(std::move(member));
    } else {
      out[it->second].second = std::move(member.second);
    }
  }
  object = std::move(out);
}

class Parser {
 public:
  // Only a view of the text is held: the text must outlive the parser.
  Parser(std::string_view text, const ParseOptions& options) : s_(text), opt_(options) {}

  // The whole text must be one value with only whitespace around it: "1 2" fails with "trailing
  // characters".
  Result<Value> run() {
    skip_ws();
    Value v;
    if (!parse_value(v, 0)) return fail(std::move(err_));
    skip_ws();
    if (pos_ != s_.size()) return error_here("trailing characters");
    return v;
  }

 private:
  // serde_json counts columns as bytes since the last line break, pointing at
  // the byte where the fault was seen.
  Error error_here(std::string_view what, std::size_t at = std::string_view::npos) {
    std::size_t p = at == std::string_view::npos ? pos_ : at;
    if (p > s_.size()) p = s_.size();
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < p; ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    if (p < s_.size() && s_[p] != '\n') ++col;
    return fail(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }

  // Stores the message and returns false, so a failing step can both record and report in one
  // return; run hands err_ to the caller.
  bool set_err(std::string_view what, std::size_t at = std::string_view::npos) {
    err_ = error_here(what, at).message;
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++pos_;
      else break;
    }
  }

  // "nul" at the end of the text fails with the EOF message and the position at the end; "nulx"
  // fails with "expected ident" pointing at the x.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    // Point at the first byte that differs, as serde does.
    std::size_t i = 0;
    while (pos_ + i < s_.size() && i < word.size() && s_[pos_ + i] == word[i]) ++i;
    if (pos_ + i >= s_.size()) {
      pos_ = s_.size();
      return set_err("EOF while parsing a value");
    }
    return set_err("expected ident", pos_ + i);
  }

  // depth counts open containers: parse_array and parse_object receive depth + 1 and check it
  // against max_depth, so a top-level array is at depth 1 and a max_depth of 0 refuses every
  // container. Scalars never check it.
  bool parse_value(Value& out, std::size_t depth) {
    if (pos_ >= s_.size()) return set_err("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case 'n':
        if (!literal("null")) return false;
        out = Value();
        return true;
      case 't':
        if (!literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value(false);
        return true;
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return set_err("expected value");
    }
  }

  bool parse_array(Value& out, std::size_t depth) {
    if (depth > opt_.max_depth) return set_err("recursion limit exceeded");
    ++pos_;
    Array arr;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(arr));
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return set_err("EOF while parsing a list");
      Value item;
      if (!parse_value(item, depth)) return false;
      arr.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return set_err("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // Checked right after the comma, so "[1,]" fails with the position on the closing bracket.
        if (pos_ < s_.size() && s_[pos_] == ']') return set_err("trailing comma");
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out = Value(std::move(arr));
        return true;
      }
      return set_err("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, std::size_t depth) {
    if (depth > opt_.max_depth) return set_err("recursion limit exceeded");
    ++pos_;
    Object obj;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(obj));
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return set_err("EOF while parsing an object");
      if (s_[pos_] != '"') return set_err("key must be a string");
      // Kept so a duplicate-key error points at the key's opening quote rather than past it.
      std::size_t key_pos = pos_;
      std::string key;
      if (!parse_string(key)) return false;
      // Only with neither option set are duplicates refused; each key is checked against every
      // earlier one, so the work grows with the square of the member count. With
      // allow_duplicate_keys alone every member is kept in order; with later_key_wins the object
      // is collapsed once it closes.
      if (!opt_.allow_duplicate_keys && !opt_.later_key_wins) {
        for (const auto& m : obj)
          if (m.first == key) return set_err("duplicate field `" + key + "`", key_pos);
      }
      skip_ws();
      if (pos_ >= s_.size()) return set_err("EOF while parsing an object");
      if (s_[pos_] != ':') return set_err("expected `:`");
      ++pos_;
      skip_ws();
      Value v;
      if (!parse_value(v, depth)) return false;
      obj.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (pos_ >= s_.size()) return set_err("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') return set_err("trailing comma");
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        if (opt_.later_key_wins) collapse_repeated_keys(obj);
        out = Value(std::move(obj));
        return true;
      }
      return set_err("expected `,` or `}`");
    }
  }

  // The JSON grammar is checked by hand before any conversion: no leading zeros, a digit after '.'
  // and after the exponent mark. Integers convert to int64 when negative and to uint64 otherwise;
  // one that does not fit falls through to double, so "18446744073709551616" becomes about 1.8e19,
  // and "-0" becomes the double -0.0.
  bool parse_number(Value& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= s_.size()) return set_err("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      // A leading zero may not be followed by a digit: "01" fails.
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return set_err("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return set_err("invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) return set_err("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return set_err("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return set_err("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return set_err("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (!is_float) {
      if (negative) {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        // "-0" is a float: an integer has no negative zero.
        if (ec == std::errc() && p == text.data() + text.size() && i != 0) {
          out = Value(static_cast<long long>(i));
          return true;
        }
      } else {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
        if (ec == std::errc() && p == text.data() + text.size()) {
          out = Value(static_cast<unsigned long long>(u));
          return true;
        }
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // A number from_chars cannot hold as a finite double, such as "1e400", keeps its text instead
    // of failing the parse.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(d))) {
      // Valid JSON all the same: keep the text rather than a rounded value.
      out = Value::number_text(std::string(text));
      return true;
    }
    // The number's text was already checked, so this guards only against from_chars disagreeing;
    // the error points at the number's first byte.
    if (ec != std::errc() || p != text.data() + text.size()) return set_err("invalid number", start);
    out = Value(d);
    return true;
  }

  // Exactly four hex digits, most significant first: "00e9" gives 0xE9.
  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return set_err("EOF while parsing a string");
      int h = hex_digit_value(s_[pos_]);
      if (h < 0) return set_err("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // The end of the run of bytes from `at` that a string holds as they are:
  // printable ASCII other than the quote and backslash, and whole valid UTF-8
  // characters. Whatever stops the run goes through the byte-wise path.
  std::size_t plain_run_end(std::size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    while (at < s_.size()) {
      if constexpr (text_words::kUsable) {
        if (at + 8 <= s_.size()) {
          const std::uint64_t x = text_words::load(p + at);
          if ((text_words::ascii(x) && text_words::json_plain(x)) || text_words::two_byte_characters(x)) {
            at += 8;
            continue;
          }
        }
      }
      const unsigned char c = p[at];
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++at;
        continue;
      }
      if (c < 0x80) break;
      if (c >= 0xC2 && c <= 0xDF && at + 1 < s_.size() && (p[at + 1] & 0xC0) == 0x80) {
        at += 2;  // a two-byte character, the commonest kind
        continue;
      }
      const std::size_t n = utf8::sequence_length(s_, at);
      if (n == 0) break;
      at += n;
    }
    return at;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    // Escapes only shrink a text, so the next quote bounds a long one.
    if (const std::size_t quote = s_.find('"', pos_); quote != std::string_view::npos && quote - pos_ > 64)
      out.reserve(quote - pos_);
    while (true) {
      const std::size_t run = plain_run_end(pos_);
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return set_err("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // A raw control byte is refused; it may only appear escaped.
      if (c < 0x20) return set_err("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return set_err("EOF while parsing a string");
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!read_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return set_err("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                return set_err("unexpected end of hex escape");
              pos_ += 2;
              std::uint32_t lo = 0;
              if (!read_hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return set_err("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8::append(out, static_cast<char32_t>(cp));
            break;
          }
          default:
            // pos_ has already moved past the escape letter, so pos_ - 1 points the error at it.
            return set_err("invalid escape", pos_ - 1);
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      std::size_t n = utf8::sequence_length(s_, pos_);
      // A length of 0 means the bytes at pos_ are not a valid UTF-8 character, which fails the
      // parse.
      if (n == 0) return set_err("invalid unicode code point");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::string_view s_;
  ParseOptions opt_;
  std::size_t pos_ = 0;
  std::string err_;
};

// to_chars writes the shortest text that reads back to the same double. 1.0 comes out as "1" and
// gets ".0" added, while 1e21 already has an exponent and is left as written.
void write_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(p - buf));
  out += text;
  // Keep a float recognisable as one when read back.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// `sorted`: objects' members in the order of their keys, each written where
// it is (a sorted copy of the value would copy every text in it).
void write_impl(std::string& out, const Value& v, int indent, int level, bool sorted = false) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.kind()) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::integer: {
      std::int64_t i = 0;
      std::uint64_t u = 0;
      // get_i64 is tried first; only a uint64 reaches get_u64.
      if (v.get_i64(i)) out += std::to_string(i);
      else if (v.get_u64(u)) out += std::to_string(u);
      return;
    }
    case Kind::floating:
      // A kept number text is written back as it came, so "1e400" survives a round trip instead of
      // becoming null.
      if (const std::string* t = v.number_text()) out += *t;
      else write_number(out, v.as_double());
      return;
    case Kind::string:
      append_quoted(out, v.as_string());
      return;
    case Kind::array: {
      const auto& arr = v.as_array();
      out += '[';
      if (arr.empty()) {
        out += ']';
        return;
      }
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (i) out += ',';
        if (indent) newline(level + 1);
        write_impl(out, arr[i], indent, level + 1, sorted);
      }
      if (indent) newline(level);
      out += ']';
      return;
    }
    case Kind::object: {
      const auto& obj = v.as_object();
      out += '{';
      if (obj.empty()) {
        out += '}';
        return;
      }
      std::vector<const Member*> order;
      if (sorted) {
        order.reserve(obj.size());
        for (const auto& member : obj) order.push_back(&member);
        // std::string compares as unsigned bytes, which is the order peers expect.
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->first < b->first; });
      }
      for (std::size_t i = 0; i < obj.size(); ++i) {
        const Member& member = sorted ? *order[i] : obj[i];
        if (i) out += ',';
        if (indent) newline(level + 1);
        append_quoted(out, member.first);
        out += indent ? ": " : ":";
        write_impl(out, member.second, indent, level + 1, sorted);
      }
      if (indent) newline(level);
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

// Compact, with every object's keys in byte order at every level.
std::string write_sorted(const Value& value) {
  std::string out;
  write_impl(out, value, 0, 0, true);
  return out;
}

// Compact, members in their stored order.
std::string write(const Value& value) {
  std::string out;
  write_impl(out, value, 0, 0);
  return out;
}

// Two spaces per level, members in their stored order.
std::string write_pretty(const Value& value) {
  std::string out;
  write_impl(out, value, 2, 0);
  return out;
}

namespace {

// The letter of a byte's two-byte escape ("\n" for a line feed); 0 when it
// has none: another control byte is written "\u00" and two hex digits.
char short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// Bytes from 0x80 up count as plain, so UTF-8 characters are written unchanged; only control
// bytes, the quote and the backslash are escaped.
bool is_plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

std::size_t escaped_byte_size(unsigned char c) {
  if (is_plain(c)) return 1;
  return short_escape(c) ? 2 : 6;
}

}  // namespace

// `run` marks where the pending plain bytes begin; they are flushed just before each escape and
// once more at the end. "a\tb" is written as "a\tb" with the tab as backslash and t, and byte 0x01
// as backslash, u00 and the hex of that byte. When text_words is usable, whole eight-byte words it
// finds plain are skipped before each single-byte check.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  // Plain bytes go over in runs; only the few that need escaping one by one.
  std::size_t run = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if constexpr (text_words::kUsable) {
      while (i + 8 <= text.size() && text_words::json_plain(text_words::load(p + i))) i += 8;
      if (i >= text.size()) break;
    }
    const auto c = p[i];
    if (is_plain(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (const char letter = short_escape(c)) {
      out += '\\';
      out += letter;
    } else {
      out += "\\u00";
      append_hex(out, std::span(&c, 1));
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// Must match append_quoted byte for byte: 2 for the quotes, then 1, 2 or 6 per byte. "a\n" gives 2
// + 1 + 2 = 5.
std::size_t quoted_size(std::string_view text) {
  std::size_t n = 2;
  for (const char c : text) n += escaped_byte_size(static_cast<unsigned char>(c));
  return n;
}

// ASCII costs what its escape costs; any other code point is written unescaped, so it costs its
// UTF-8 length: 2 below 0x800, 3 below 0x10000, else 4.
std::size_t escaped_size(char32_t c) {
  if (c < 0x80) return escaped_byte_size(static_cast<unsigned char>(c));
  return c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

// Wording for error messages: scalars show their value, containers only their kind.
std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return std::string("boolean `") + (value.as_bool() ? "true" : "false") + "`";
    case Kind::integer:
      return "integer `" + write(value) + "`";
    case Kind::floating: {
      if (!value.number_text()) return "floating point `" + write(value) + "`";
      // A kept number text is named by the double it rounds to, as for any float.
      const double d = value.as_double();
      std::string text;
      if (std::isinf(d)) text = d < 0 ? "-inf" : "inf";
      else write_number(text, d);
      return "floating point `" + text + "`";
    }
    case Kind::string:
      return "string " + quote(value.as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

std::string type_mismatch(const Value& got, std::string_view expected) {
  return "invalid type: " + describe(got) + ", expected " + std::string(expected);
}

// Duplicate keys are refused before visit is called, so visit sees each key once and in stored
// order. Required names are checked only after every member has been visited. `seen` holds views
// into the value's keys, which stay valid since the value is not changed during the call.
Status visit_record(const Value& value, std::initializer_list<std::string_view> required,
                    const MemberVisitor& visit) {
  if (!value.is_object()) return fail(type_mismatch(value, "a map"));
  std::unordered_set<std::string_view> seen;
  for (const auto& [key, member] : value.as_object()) {
    if (!seen.insert(key).second) return fail("duplicate field `" + key + "`");
    VELMORA_TRY(visit(key, member));
  }
  for (std::string_view name : required)
    if (!seen.contains(name)) return fail("missing field `" + std::string(name) + "`");
  return success();
}

Status read_member(const Value& value, std::string& out) {
  if (!value.is_string()) return fail(type_mismatch(value, "a string"));
  out = value.as_string();
  return success();
}

// Only integers from 0 up pass: -1 and 1.0 both fail with a type mismatch.
Status read_member(const Value& value, std::uint64_t& out) {
  if (!value.get_u64(out)) return fail(type_mismatch(value, "u64"));
  return success();
}

// The failure a visitor returns for a key it does not take.
Status unknown_member(std::string_view key) { return fail("unknown field `" + std::string(key) + "`"); }

}  // namespace velmora::json
