/*
 * Converts between Value trees and MessagePack bytes. Encode walks a tree through EncodeInto,
 * which appends to one string; Decode runs a Reader over the input from front to back and builds
 * the tree again. A map is held as a flat list of alternating keys and values, so both directions
 * treat it as an array with twice the items and halve or double the count at the header. The
 * Reader checks lengths against the bytes left before it copies or reserves, and reports bad input
 * by throwing DecodeError.
 */
#include "runner/locust/MsgPack.h"

#include <algorithm>
#include <cstring>

namespace runner::msgpack {

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
Value Value::Int(std::int64_t i) {
  Value v;
  v.kind = Kind::Int;
  v.integer = i;
  return v;
}
Value Value::Float(double d) {
  Value v;
  v.kind = Kind::Float;
  v.number = d;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}
// Flattens the pairs into items as key, value, key, value. Find and EncodeInto rely on that even
// length: two pairs give four items and a header count of 2.
Value Value::Map(std::vector<std::pair<Value, Value>> pairs) {
  Value v;
  v.kind = Kind::Map;
  for (auto& [k, x] : pairs) {
    v.items.push_back(std::move(k));
    v.items.push_back(std::move(x));
  }
  return v;
}

// Searches linearly, so with duplicate keys the first one wins. Keys of kind Binary do not match
// even when their bytes are equal. The pointer leads into this Value's items and lasts only as
// long as they stay unchanged.
const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    if (items[i].kind == Kind::String && items[i].text == key) return &items[i + 1];
  return nullptr;
}

// An integer beyond 2^53 may lose its low digits in the double.
double Value::AsNumber() const {
  if (kind == Kind::Int) return static_cast<double>(integer);
  if (kind == Kind::Float) return number;
  return 0;
}

namespace {

// Appends the low `bytes` bytes of n, highest first, as MessagePack wants: 0x0102 with 2 bytes
// gives 01 02.
void Big(std::string& out, std::uint64_t n, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

// Writes the shortest header for a length. A b8 of 0 says the type has no 8-bit form, as with
// arrays and maps. A string of 31 bytes gets the single byte 0xbf, one of 32 gets d9 20, and an
// array of 16 gets dc 00 10.
void Head(std::string& out, std::size_t n, unsigned char fix, unsigned fixMax, unsigned char b8, unsigned char b16,
          unsigned char b32) {
  if (n <= fixMax) {
    out += static_cast<char>(fix | n);
  } else if (b8 && n <= 0xff) {
    out += static_cast<char>(b8);
    Big(out, n, 1);
  } else if (n <= 0xffff) {
    out += static_cast<char>(b16);
    Big(out, n, 2);
  } else {
    out += static_cast<char>(b32);
    Big(out, n, 4);
  }
}

void EncodeInto(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::Nil: out += '\xc0'; break;
    case Value::Kind::Bool: out += v.boolean ? '\xc3' : '\xc2'; break;
    case Value::Kind::Int: {
      const std::int64_t i = v.integer;
      if (i >= 0 && i <= 0x7f) {
        out += static_cast<char>(i);
      } else if (i < 0 && i >= -32) {
        // The low byte of -1 to -32 is 0xff to 0xe0, which is already the one-byte negative form.
        out += static_cast<char>(i);
      } else if (i >= 0) {
        const auto u = static_cast<std::uint64_t>(i);
        if (u <= 0xff) out += '\xcc', Big(out, u, 1);
        else if (u <= 0xffff) out += '\xcd', Big(out, u, 2);
        else if (u <= 0xffffffff) out += '\xce', Big(out, u, 4);
        else out += '\xcf', Big(out, u, 8);
      } else {
        // The cast keeps the two's complement bits, and Big then takes just the low bytes needed:
        // -129 becomes d1 ff 7f.
        const auto u = static_cast<std::uint64_t>(i);
        if (i >= -128) out += '\xd0', Big(out, u, 1);
        else if (i >= -32768) out += '\xd1', Big(out, u, 2);
        else if (i >= INT32_MIN) out += '\xd2', Big(out, u, 4);
        else out += '\xd3', Big(out, u, 8);
      }
      break;
    }
    case Value::Kind::Float: {
      std::uint64_t bits = 0;
      // Copies the bit pattern, so the double goes out unrounded and with its sign and NaN bits.
      std::memcpy(&bits, &v.number, sizeof bits);
      out += '\xcb';
      Big(out, bits, 8);
      break;
    }
    case Value::Kind::String:
      Head(out, v.text.size(), 0xa0, 31, 0xd9, 0xda, 0xdb);
      out += v.text;
      break;
    case Value::Kind::Binary:
      // Binaries have no fix form: even an empty one is bin 8 of length 0.
      if (v.text.size() <= 0xff) {
        out += '\xc4';
        Big(out, v.text.size(), 1);
      } else {
        Head(out, v.text.size(), 0, 0, 0xc4, 0xc5, 0xc6);
      }
      out += v.text;
      break;
    case Value::Kind::Array:
      Head(out, v.items.size(), 0x90, 15, 0, 0xdc, 0xdd);
      for (const Value& x : v.items) EncodeInto(x, out);
      break;
    case Value::Kind::Map:
      Head(out, v.items.size() / 2, 0x80, 15, 0, 0xde, 0xdf);
      for (const Value& x : v.items) EncodeInto(x, out);
      break;
  }
}

constexpr std::uint64_t kReserveAtMost = 256;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Reads one value, picking the form by its first byte. The ranges that carry their value or
  // length in that byte are tested before the switch. The outermost value has depth 0, and Items
  // passes depth + 1 for what it holds.
  Value Read(int depth) {
    if (depth > 64) throw DecodeError("nested deeper than 64");
    const auto b = Byte();
    if (b <= 0x7f) return Value::Int(b);
    if (b >= 0xe0) return Value::Int(static_cast<std::int8_t>(b));
    if ((b & 0xe0) == 0xa0) return Text(b & 0x1f, Value::Kind::String);
    if ((b & 0xf0) == 0x90) return Items(b & 0x0f, 1, depth);
    if ((b & 0xf0) == 0x80) return Items(b & 0x0f, 2, depth);
    switch (b) {
      case 0xc0: return Value::Nil();
      case 0xc2: return Value::Bool(false);
      case 0xc3: return Value::Bool(true);
      case 0xcc: return Value::Int(static_cast<std::int64_t>(Number(1)));
      case 0xcd: return Value::Int(static_cast<std::int64_t>(Number(2)));
      case 0xce: return Value::Int(static_cast<std::int64_t>(Number(4)));
      case 0xcf: {
        // An unsigned value above INT64_MAX does not fit `integer`, so it becomes a Float, rounded
        // to a double's precision.
        const std::uint64_t u = Number(8);
        return u > static_cast<std::uint64_t>(INT64_MAX) ? Value::Float(static_cast<double>(u))
                                                        : Value::Int(static_cast<std::int64_t>(u));
      }
      // Casting to the narrow signed type first extends the sign: 0x80 becomes -128, where a
      // direct widening would give 128.
      case 0xd0: return Value::Int(static_cast<std::int8_t>(Number(1)));
      case 0xd1: return Value::Int(static_cast<std::int16_t>(Number(2)));
      case 0xd2: return Value::Int(static_cast<std::int32_t>(Number(4)));
      case 0xd3: return Value::Int(static_cast<std::int64_t>(Number(8)));
      case 0xca: {
        const auto bits = static_cast<std::uint32_t>(Number(4));
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        return Value::Float(f);
      }
      case 0xcb: {
        const std::uint64_t bits = Number(8);
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return Value::Float(d);
      }
      case 0xd9: return Text(Number(1), Value::Kind::String);
      case 0xda: return Text(Number(2), Value::Kind::String);
      case 0xdb: return Text(Number(4), Value::Kind::String);
      case 0xc4: return Text(Number(1), Value::Kind::Binary);
      case 0xc5: return Text(Number(2), Value::Kind::Binary);
      case 0xc6: return Text(Number(4), Value::Kind::Binary);
      case 0xdc: return Items(Number(2), 1, depth);
      case 0xdd: return Items(Number(4), 1, depth);
      case 0xde: return Items(Number(2), 2, depth);
      case 0xdf: return Items(Number(4), 2, depth);
      default: throw DecodeError("unsupported type byte " + std::to_string(b));
    }
  }

  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  unsigned Byte() {
    if (at_ >= bytes_.size()) throw DecodeError("truncated");
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  std::uint64_t Number(int bytes) {
    std::uint64_t n = 0;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | Byte();
    return n;
  }
  Value Text(std::uint64_t size, Value::Kind kind) {
    // Subtracts rather than adds: at_ never passes the end, so the difference cannot wrap,
    // whatever size the message claims.
    if (size > bytes_.size() - at_) throw DecodeError("truncated");
    Value v;
    v.kind = kind;
    v.text.assign(bytes_.substr(at_, size));
    at_ += size;
    return v;
  }
  // Reads count entries of `per` values each: 1 for an array, 2 for a map. The count has 32 bits
  // at most, so the product fits in 64.
  Value Items(std::uint64_t count, int per, int depth) {
    // Each item takes a byte at least: a count beyond the bytes left is a lie.
    if (count * per > bytes_.size() - at_) throw DecodeError("truncated");
    Value v;
    v.kind = per == 1 ? Value::Kind::Array : Value::Kind::Map;
    // Room for what a short message can hold; a longer one grows as read,
    // so a count that claims the whole message cannot reserve 80 times it.
    v.items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count * per, kReserveAtMost)));
    for (std::uint64_t i = 0; i < count * per; ++i) v.items.push_back(Read(depth + 1));
    return v;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::string Encode(const Value& value) {
  std::string out;
  EncodeInto(value, out);
  return out;
}

Value Decode(std::string_view bytes) {
  Reader reader(bytes);
  Value v = reader.Read(0);
  // A message must be exactly one value, so leftover bytes make the whole input malformed.
  if (!reader.AtEnd()) throw DecodeError("extra bytes after the value");
  return v;
}

}  // namespace runner::msgpack
