/*
 * Turns JSON values into compact text, parses and copies them, and looks up values at nested
 * paths. EncodeJson reserves a buffer from EstimateSize, then Append walks the value recursively,
 * handing strings and object keys to AppendString and floating-point numbers to AppendDouble. The
 * first NaN or infinity stops the walk, and EncodeJson returns that error and drops the partial
 * text. Copy refuses the same numbers through a recursion of its own, CopyAsFloats, without
 * producing text.
 */
#include "appserver/pkg/tools/json_tools.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "appserver/internal/log/log.h"

namespace kavrel::tools {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
  // miss the ranges below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 to 0xFF end here. So does ASCII, which is why
  // AppendString handles it before calling.
  return 0;
}

// Bytes that need no change only advance i; the pending run is flushed when one must be replaced.
// For a, newline, b the loop flushes "a" at i = 1, adds the escape and sets run to 2, and the
// append after the loop adds "b".
void AppendString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t run = 0;  // start of the pending run of characters copied as they are
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
    }
    out->append(s.data() + run, i - run);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->append("\\ufffd");
        }
    }
    ++i;
    run = i;
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
}

absl::Status AppendDouble(std::string* out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return absl::InvalidArgumentError("json: unsupported value: " +
                                      std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is excluded because it lies below 1e-6; it takes the fixed form as "0" or "-0". The
  // bounds also keep the fixed form within buf: 1e308 written out would need 309 digits.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    // "1e-07" -> "1e-7", as JSON writers in the rest of the system print it.
    size_t e = text.find("e-0");
    // to_chars writes at least two exponent digits, so this zero appears for e-07 to e-09;
    // positive exponents start at e+21 and need no trimming.
    if (e != std::string::npos) text.erase(e + 2, 1);
    out->append(text);
    return absl::OkStatus();
  }
  r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out->append(buf, r.ptr);
  return absl::OkStatus();
}

absl::Status Append(std::string* out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out->append("null");
      return absl::OkStatus();
    case nlohmann::json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return absl::OkStatus();
    case nlohmann::json::value_t::number_integer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof(buf), v.get<int64_t>());
      out->append(buf, r.ptr);
      return absl::OkStatus();
    }
    case nlohmann::json::value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof(buf), v.get<uint64_t>());
      out->append(buf, r.ptr);
      return absl::OkStatus();
    }
    case nlohmann::json::value_t::number_float:
      return AppendDouble(out, v.get<double>());
    case nlohmann::json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return absl::OkStatus();
    // Binary data has no JSON form and becomes null instead of an error; CopyAsFloats maps it the
    // same way.
    case nlohmann::json::value_t::binary:
      out->append("null");
      return absl::OkStatus();
    case nlohmann::json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        if (absl::Status s = Append(out, e); !s.ok()) return s;
      }
      out->push_back(']');
      return absl::OkStatus();
    }
    case nlohmann::json::value_t::object: {
      out->push_back('{');
      bool first = true;
      // nlohmann::json keeps object entries in a std::map by default, so they arrive in byte order
      // of their keys without a sort.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        AppendString(out, it.key());
        out->push_back(':');
        if (absl::Status s = Append(out, it.value()); !s.ok()) return s;
      }
      out->push_back('}');
      return absl::OkStatus();
    }
  }
  return absl::OkStatus();
}

// Rough size of the text, so that large payloads are written without regrowing the buffer.
size_t EstimateSize(const nlohmann::json& v) {
  // Counts 4 per object entry for the key's quotes, colon and comma, and a flat 24 for numbers and
  // other scalars. {"a":[1,2]} gives 2 + (1 + 4 + 52) = 59 for 11 characters of text. Escapes are
  // not counted; a text that outgrows the estimate just makes the string reallocate.
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    case nlohmann::json::value_t::array: {
      size_t n = 2;
      for (const auto& e : v) n += EstimateSize(e) + 1;
      return n;
    }
    case nlohmann::json::value_t::object: {
      size_t n = 2;
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 4 + EstimateSize(it.value());
      return n;
    }
    default: return 24;
  }
}

absl::StatusOr<nlohmann::json> CopyAsFloats(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer: return nlohmann::json(static_cast<double>(v.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return nlohmann::json(static_cast<double>(v.get<uint64_t>()));
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d) || std::isinf(d)) {
        return absl::InvalidArgumentError(std::string("json: unsupported value: ") +
                                          (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
      }
      return v;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: return nlohmann::json(nullptr);
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) {
        absl::StatusOr<nlohmann::json> c = CopyAsFloats(e);
        if (!c.ok()) return c.status();
        out.push_back(*std::move(c));
      }
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        absl::StatusOr<nlohmann::json> c = CopyAsFloats(it.value());
        if (!c.ok()) return c.status();
        out[it.key()] = *std::move(c);
      }
      return out;
    }
    default: return v;
  }
}

}  // namespace

absl::StatusOr<std::string> EncodeJson(const nlohmann::json& value) {
  std::string out;
  out.reserve(EstimateSize(value));
  if (absl::Status s = Append(&out, value); !s.ok()) return s;
  return out;
}

// The result is a copy, independent of object. For {"a":{"b":3}} and the keys a, b, current moves
// to the inner object and the second pass returns 3. A null under the last key also gives def.
nlohmann::json RecurseFetchValue(const nlohmann::json& object, const std::vector<std::string>& keys,
                                 const nlohmann::json& def) {
  if (keys.empty()) return nullptr;
  const nlohmann::json* current = &object;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!current->is_object()) return def;
    auto it = current->find(keys[i]);
    if (it == current->end() || it->is_null()) return def;
    if (i + 1 == keys.size()) return *it;
    current = &*it;
  }
  return def;
}

// The pointer leads into value itself, so it must not be used after that JSON value is gone. An
// entry that holds JSON null gives a non-null pointer; a further step from it gives nullptr.
const nlohmann::json* ReflectGetFieldValue(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// Takes one step per piece between dots, so a key that itself contains a dot cannot be reached. An
// empty path is one lookup of the empty key, not the root value.
const nlohmann::json* ReflectGetCascadedField(const nlohmann::json* value, std::string_view path) {
  const nlohmann::json* current = value;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view piece =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    current = ReflectGetFieldValue(current, piece);
    if (current == nullptr || dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

absl::StatusOr<std::optional<nlohmann::json>> ParseStringJSON(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value. It is tested first
  // because it is neither null nor an object and would otherwise be reported as a wrong type.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return absl::InvalidArgumentError("invalid JSON text");
  if (parsed.is_null()) return std::optional<nlohmann::json>();
  if (!parsed.is_object()) {
    return absl::InvalidArgumentError(std::string("json: cannot unmarshal ") + parsed.type_name() +
                                      " into an object");
  }
  return std::optional<nlohmann::json>(std::move(parsed));
}

absl::StatusOr<nlohmann::json> Copy(const nlohmann::json& value) {
  absl::StatusOr<nlohmann::json> out = CopyAsFloats(value);
  if (!out.ok()) {
    log::Errorf("error occurred while marshalling object,err:%v", out.status());
    return out.status();
  }
  return out;
}

}  // namespace kavrel::tools
