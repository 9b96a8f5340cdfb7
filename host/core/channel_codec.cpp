/*
 * Turns a Value tree into bytes and back, and builds calls and replies on top of that. Writing
 * goes through put, which appends to one buffer and calls itself for the children of lists and
 * maps; reading goes through a Reader, whose position moves over the input in the same order. A
 * failed read makes the whole decode return nothing, so callers don't see a half-filled result.
 * Writer and reader have to change together, because calls and replies carry their fields by
 * position, without names.
 */
#include "channel_codec.h"

#include <cstring>
#include <limits>

namespace hostcore {

namespace {

// Each written value starts with one of these numbers, so put and Reader::value must agree on
// them. The two bool tags are the whole value, with no payload after them.
enum Tag : std::uint8_t {
  tagNull = 0,
  tagFalse = 1,
  tagTrue = 2,
  tagInt32 = 3,
  tagInt64 = 4,
  tagDouble = 5,
  tagString = 6,
  tagList = 7,
  tagMap = 8,
};

// The outermost value is at depth 0, so a value at depth 64 is still read and one at 65 fails.
// Without a limit, a long run of nested lists could use up the call stack.
constexpr int kMaxDepth = 64;

// Shifting gives the same byte order on every machine: 0x01020304 goes out as 04 03 02 01.
void putU32(Bytes& out, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void putU64(Bytes& out, std::uint64_t x) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void putString(Bytes& out, const std::string& s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// std::visit picks the overload for the held type. Each one writes its tag first, because the
// reader decides from that byte alone how to go on. Value(5) becomes 03 05 00 00 00.
void put(Bytes& out, const Value& v) {
  struct Visitor {
    Bytes& out;
    void operator()(std::monostate) { out.push_back(tagNull); }
    void operator()(bool b) { out.push_back(b ? tagTrue : tagFalse); }
    void operator()(Int32 i) {
      out.push_back(tagInt32);
      putU32(out, static_cast<std::uint32_t>(i.v));
    }
    void operator()(Int64 i) {
      out.push_back(tagInt64);
      putU64(out, static_cast<std::uint64_t>(i.v));
    }
    void operator()(double d) {
      out.push_back(tagDouble);
      std::uint64_t bits = 0;
      // Copies the bit pattern instead of converting the number, so fractions and the sign of -0.0
      // survive.
      std::memcpy(&bits, &d, sizeof bits);
      putU64(out, bits);
    }
    void operator()(const std::string& s) {
      out.push_back(tagString);
      putString(out, s);
    }
    void operator()(const std::shared_ptr<ValueList>& l) {
      out.push_back(tagList);
      putU32(out, static_cast<std::uint32_t>(l->size()));
      for (const auto& e : *l) put(out, e);
    }
    void operator()(const std::shared_ptr<ValueMap>& m) {
      out.push_back(tagMap);
      putU32(out, static_cast<std::uint32_t>(m->size()));
      for (const auto& [k, e] : *m) {
        // Keys are complete values with their own tag, so the format also allows keys that are not
        // strings.
        put(out, k);
        put(out, e);
      }
    }
  };
  std::visit(Visitor{out}, v.storage());
}

// Bounds-checked reading: every take fails rather than reading past the end.
class Reader {
 public:
  // Only a reference is kept, so the bytes must outlive the Reader.
  explicit Reader(const Bytes& b) : b_(b) {}
  bool atEnd() const { return pos_ == b_.size(); }
  // pos_ stays at or below the size, so this unsigned subtraction cannot wrap.
  std::size_t left() const { return b_.size() - pos_; }
  bool u8(std::uint8_t& x) {
    if (left() < 1) return false;
    x = b_[pos_++];
    return true;
  }
  bool u32(std::uint32_t& x) {
    if (left() < 4) return false;
    x = 0;
    for (int i = 0; i < 4; ++i) x |= static_cast<std::uint32_t>(b_[pos_++]) << (8 * i);
    return true;
  }
  bool u64(std::uint64_t& x) {
    if (left() < 8) return false;
    x = 0;
    for (int i = 0; i < 8; ++i) x |= static_cast<std::uint64_t>(b_[pos_++]) << (8 * i);
    return true;
  }
  bool string(std::string& s) {
    std::uint32_t n = 0;
    // u32 has already moved past the count, so left() covers only what follows it.
    if (!u32(n) || left() < n) return false;
    s.assign(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool value(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    std::uint8_t tag = 0;
    if (!u8(tag)) return false;
    switch (tag) {
      case tagNull:
        out = Value();
        return true;
      case tagFalse:
      case tagTrue:
        out = Value(tag == tagTrue);
        return true;
      case tagInt32: {
        std::uint32_t x = 0;
        if (!u32(x)) return false;
        // The cast to a signed 32-bit type comes first so that FF FF FF FF reads as -1 and not as
        // 4294967295.
        out = Value(static_cast<std::int64_t>(static_cast<std::int32_t>(x)));
        return true;
      }
      case tagInt64: {
        std::uint64_t x = 0;
        if (!u64(x)) return false;
        // Uses int64() rather than the constructor, which would turn a small number into Int32 and
        // lose the tag it arrived with.
        out = Value::int64(static_cast<std::int64_t>(x));
        return true;
      }
      case tagDouble: {
        std::uint64_t bits = 0;
        if (!u64(bits)) return false;
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        out = Value(d);
        return true;
      }
      case tagString: {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case tagList: {
        std::uint32_t n = 0;
        // Each element takes at least one byte: a count beyond what is left is a lie.
        if (!u32(n) || n > left()) return false;
        ValueList list;
        list.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
          Value e;
          if (!value(e, depth + 1)) return false;
          list.push_back(std::move(e));
        }
        out = Value(std::move(list));
        return true;
      }
      case tagMap: {
        std::uint32_t n = 0;
        // An entry needs at least two tag bytes. With 10 bytes left, a count of 6 is refused
        // before reserve asks for memory.
        if (!u32(n) || n > left() / 2) return false;
        ValueMap map;
        map.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
          Value k;
          Value e;
          if (!value(k, depth + 1) || !value(e, depth + 1)) return false;
          map.emplace_back(std::move(k), std::move(e));
        }
        out = Value(std::move(map));
        return true;
      }
      // The length of an unknown tag's payload is not known, so it can't be skipped and the decode
      // has to fail.
      default:
        return false;
    }
  }

 private:
  const Bytes& b_;
  std::size_t pos_ = 0;
};

}  // namespace

// 2147483647 is held as Int32, 2147483648 as Int64. The tag put writes follows from this choice.
Value::Value(std::int64_t i) {
  if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
    v_ = Int32{static_cast<std::int32_t>(i)};
  else
    v_ = Int64{i};
}

Value Value::int64(std::int64_t i) {
  Value v;
  v.v_ = Int64{i};
  return v;
}

// Goes by the held type, not the size of the number: Value::int64(5) gives nothing here, while
// asInteger gives 5.
std::optional<std::int32_t> Value::asInt32() const {
  if (const auto* i = std::get_if<Int32>(&v_)) return i->v;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const {
  if (const auto* i = std::get_if<Int32>(&v_)) return i->v;
  if (const auto* i = std::get_if<Int64>(&v_)) return i->v;
  return std::nullopt;
}

const ValueMap* Value::asMap() const {
  const auto* m = std::get_if<std::shared_ptr<ValueMap>>(&v_);
  return m ? m->get() : nullptr;
}

const ValueList* Value::asList() const {
  const auto* l = std::get_if<std::shared_ptr<ValueList>>(&v_);
  return l ? l->get() : nullptr;
}

// Searches in order, so the first of two equal keys wins; decoding does not reject duplicates. The
// pointer leads into the map and is good only as long as the map lives.
const Value* Value::find(const std::string& key) const {
  const ValueMap* m = asMap();
  if (!m) return nullptr;
  for (const auto& [k, e] : *m) {
    if (const std::string* s = k.asString(); s && *s == key) return &e;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // Int32 5 and Int64 5 are therefore unequal. Lists and maps are compared by content below, since
  // comparing the variants would only compare their shared pointers. Map entries must also be in
  // the same order.
  if (a.v_.index() != b.v_.index()) return false;
  if (const ValueList* l = a.asList()) return *l == *b.asList();
  if (const ValueMap* m = a.asMap()) return *m == *b.asMap();
  return a.v_ == b.v_;
}

Bytes encodeValue(const Value& v) {
  Bytes out;
  put(out, v);
  return out;
}

std::optional<Value> decodeValue(const Bytes& bytes) {
  Reader r(bytes);
  Value v;
  // Bytes left over after a complete value mean failure: 01 01 is not read as false.
  if (!r.value(v, 0) || !r.atEnd()) return std::nullopt;
  return v;
}

// The method name has a byte count but no tag, as its type is fixed; only the arguments are a
// tagged value.
Bytes encodeCall(const MethodCall& call) {
  Bytes out;
  putString(out, call.method);
  put(out, call.arguments);
  return out;
}

std::optional<MethodCall> decodeCall(const Bytes& bytes) {
  Reader r(bytes);
  MethodCall call;
  if (!r.string(call.method) || !r.value(call.arguments, 0) || !r.atEnd()) return std::nullopt;
  return call;
}

// The kind byte decides which fields follow. A plain success takes two bytes, 00 for the kind and
// 00 for the null result.
Bytes encodeReply(const Reply& reply) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(reply.kind));
  switch (reply.kind) {
    case Reply::Kind::success:
      put(out, reply.result);
      break;
    case Reply::Kind::error:
      putString(out, reply.errorCode);
      putString(out, reply.errorMessage);
      put(out, reply.errorDetails);
      break;
    case Reply::Kind::notImplemented:
      break;
  }
  return out;
}

std::optional<Reply> decodeReply(const Bytes& bytes) {
  Reader r(bytes);
  std::uint8_t kind = 0;
  if (!r.u8(kind)) return std::nullopt;
  Reply reply;
  // The cases repeat the numbers of Reply::Kind, so the raw byte is checked before it becomes an
  // enum value.
  switch (kind) {
    case 0:
      reply.kind = Reply::Kind::success;
      if (!r.value(reply.result, 0)) return std::nullopt;
      break;
    case 1:
      reply.kind = Reply::Kind::error;
      if (!r.string(reply.errorCode) || !r.string(reply.errorMessage) ||
          !r.value(reply.errorDetails, 0))
        return std::nullopt;
      break;
    case 2:
      reply.kind = Reply::Kind::notImplemented;
      break;
    default:
      return std::nullopt;
  }
  if (!r.atEnd()) return std::nullopt;
  return reply;
}

// Arguments that are not a map, a missing key and an int64 all give the fallback, so a too-large
// id is not cut down to 32 bits.
std::int32_t readInt32(const Value& args, const std::string& key, std::int32_t fallback) {
  const Value* v = args.find(key);
  if (!v) return fallback;
  return v->asInt32().value_or(fallback);
}

std::string readString(const Value& args, const std::string& key) {
  const Value* v = args.find(key);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? *s : std::string();
}

}  // namespace hostcore
