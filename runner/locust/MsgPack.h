#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// MessagePack, the part Locust's workers and master speak: nil, booleans,
// integers, floats, strings, binaries, arrays and maps (no extension types).
// Our own, not Debian's msgpack-cxx: that package needs Boost 1.74's headers,
// which cannot be installed beside the 1.81 the simulator is built with.
// Hostile input is refused (truncation, counts beyond the bytes left, depth
// over 64), and a fuzz test in the Locust tests holds it to that.
namespace runner::msgpack {

struct Value {
  enum class Kind { Nil, Bool, Int, Float, String, Binary, Array, Map } kind = Kind::Nil;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;           // String, Binary
  std::vector<Value> items;   // Array; Map: key, value, key, value ...

  static Value Nil() { return {}; }
  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  static Value Float(double d);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items);
  // A map from its pairs, in order.
  static Value Map(std::vector<std::pair<Value, Value>> pairs);

  bool IsNil() const { return kind == Kind::Nil; }
  // The value under a string key of a map; nullptr when there is none.
  const Value* Find(std::string_view key) const;
  // A number, integer or float, as a double; 0 for anything else.
  double AsNumber() const;
};

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Encode(const Value& value);
// Decodes one whole value; throws DecodeError for anything malformed,
// truncated, nested deeper than 64, or followed by more bytes.
Value Decode(std::string_view bytes);

}  // namespace runner::msgpack
