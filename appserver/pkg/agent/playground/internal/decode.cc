/*
 * Converts loosely typed JSON into text, numbers, maps and catalogue records. The scalar decoders
 * turn null into a default value and report unconvertible input as an InvalidArgument status. The
 * record list decoders share one loop that checks the list, folds the keys of each element and
 * hands it to a small per-record function. Fields are therefore looked up by lower-case name,
 * while error paths keep the mixed-case spelling. The first error ends a decode and no partial
 * result is returned.
 */
#include "appserver/pkg/agent/playground/internal/decode.h"

#include <cstdlib>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace kavrel::playground::internal {
namespace {

using nlohmann::json;

// Names the JSON kind for error messages; signed and unsigned integers are both reported as "int".
std::string KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "nil";
    case json::value_t::object: return "map";
    case json::value_t::array: return "slice";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float64";
    default: return "unknown";
  }
}

// Builds the common error. The text "maybe" for a boolean at path "[2].isHiden" gives:
// '[2].isHiden' expected type 'bool', got unconvertible type 'string', value: '"maybe"'.
absl::Status TypeError(const std::string& path, const char* want, const json& got) {
  return absl::InvalidArgumentError(
      absl::StrCat("'", path, "' expected type '", want, "', got unconvertible type '", KindOf(got),
                   "', value: '", got.dump(), "'"));
}

// Elem and Field compose paths: Elem("", 2) gives "[2]", and Field("[2]", "id") gives "[2].id".
// With an empty path, Field returns the bare key without a leading dot.
std::string Elem(const std::string& path, size_t i) { return absl::StrCat(path, "[", i, "]"); }
std::string Field(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : absl::StrCat(path, ".", key);
}

// Field look-up by lower-case name (keys were folded by LowerKeys).
const json& Get(const json& obj, const char* lower_key) {
  // Static so that the reference returned for a missing key stays valid. Callers cannot tell a
  // missing key from an explicit null, and both lead to the default. A found reference lives only
  // as long as obj.
  static const json kNull;
  auto it = obj.find(lower_key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace

json LowerKeys(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    // Keys that differ only in case collapse into one, and the one visited last wins. Iteration is
    // in sorted key order, so {"ID":1,"id":2} becomes {"id":2}.
    for (auto it = v.begin(); it != v.end(); ++it) out[absl::AsciiStrToLower(it.key())] = LowerKeys(*it);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

// Turns the parser's exceptions into a status. The body must hold exactly one JSON value: an empty
// body or text after the value is an error.
absl::StatusOr<json> ParseJson(std::string_view body) {
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
}

std::string PlainText(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    // dump() writes 0.5 as "0.5", where std::to_string would give "0.500000".
    case json::value_t::number_float: return v.dump();
    default: return "";
  }
}

absl::StatusOr<std::string> DecodeText(const json& v, const std::string& path) {
  if (v.is_null()) return std::string();
  // Containers are refused before PlainText is called, because it would turn them into "" without
  // an error.
  if (v.is_object() || v.is_array()) return TypeError(path, "string", v);
  return PlainText(v);
}

// Numbers count as true when non-zero. Text is matched without regard to case against a short
// list, with empty text as false; other words such as "yes" fall through to the error, as do maps
// and lists.
absl::StatusOr<bool> DecodeBool(const json& v, const std::string& path) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = absl::AsciiStrToLower(v.get<std::string>());
    if (s == "true" || s == "1" || s == "t") return true;
    if (s == "false" || s == "0" || s == "f" || s.empty()) return false;
  }
  return TypeError(path, "bool", v);
}

absl::StatusOr<double> DecodeDouble(const json& v, const std::string& path) {
  if (v.is_null()) return 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    double d = 0;
    std::string s = v.get<std::string>();
    // SimpleAtod rejects empty text, so the empty case is settled first and counts as 0, like
    // null.
    if (s.empty()) return 0.0;
    if (absl::SimpleAtod(s, &d)) return d;
  }
  return TypeError(path, "float64", v);
}

// The result has lower-case keys at every depth, so callers must look fields up in lower case.
absl::StatusOr<json> DecodeObject(const json& v, const std::string& path) {
  if (v.is_null()) return json::object();
  if (!v.is_object()) return TypeError(path, "map", v);
  return LowerKeys(v);
}

// Flattens one level of scalars to text: {"Steps":20,"Model":null} gives "steps" mapped to "20"
// and "model" mapped to "". A nested map or list as a value is an error.
absl::StatusOr<std::map<std::string, std::string>> DecodeTextMap(const json& v,
                                                                 const std::string& path) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return TypeError(path, "map", v);
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The path uses the key as written, since folding happens only when the entry is stored.
    auto text = DecodeText(*it, absl::StrCat(path, "[", it.key(), "]"));
    if (!text.ok()) return text.status();
    out[absl::AsciiStrToLower(it.key())] = *std::move(text);
  }
  return out;
}

absl::StatusOr<std::vector<std::map<std::string, std::string>>> DecodeTextMapList(
    const json& v, const std::string& path) {
  std::vector<std::map<std::string, std::string>> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return TypeError(path, "slice", v);
  for (size_t i = 0; i < v.size(); ++i) {
    // A null element becomes an empty map, so positions in the result match those in the input.
    auto m = DecodeTextMap(v[i], Elem(path, i));
    if (!m.ok()) return m.status();
    out.push_back(*std::move(m));
  }
  return out;
}

// Evaluates expr once, then either returns its error from the enclosing function or moves the
// value into target. It works only where the return type can be built from an absl::Status. The
// do/while wrapper makes it a single statement.
#define KAVREL_DECODE_FIELD(target, expr) \
  do {                                    \
    auto r_ = (expr);                     \
    if (!r_.ok()) return r_.status();     \
    target = *std::move(r_);              \
  } while (false)

namespace {

// A list of objects (null: empty): `decode_one(o, p)` decodes one element from its object `o`
// with lower-case keys; `p` is the element's path for errors.
template <typename T, typename DecodeOne>
absl::StatusOr<std::vector<T>> DecodeObjectList(const json& v, DecodeOne decode_one) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return TypeError("", "slice", v);
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string p = Elem("", i);
    // A null element is an error here, unlike in DecodeTextMapList, although a null list as a
    // whole is accepted.
    if (!v[i].is_object()) return TypeError(p, "map", v[i]);
    // The folded copy is a temporary that lasts only for this call, so decode_one must copy what
    // it keeps and not hold references into it.
    absl::StatusOr<T> one = decode_one(LowerKeys(v[i]), p);
    if (!one.ok()) return one.status();
    out.push_back(*std::move(one));
  }
  return out;
}

}  // namespace

absl::StatusOr<std::vector<LoraConfig>> DecodeLoraConfigs(const json& v) {
  return DecodeObjectList<LoraConfig>(v, [](const json& o, const std::string& p)
                                             -> absl::StatusOr<LoraConfig> {
    LoraConfig l;
    KAVREL_DECODE_FIELD(l.id, DecodeText(Get(o, "id"), Field(p, "id")));
    KAVREL_DECODE_FIELD(l.value, DecodeText(Get(o, "value"), Field(p, "value")));
    KAVREL_DECODE_FIELD(l.name, DecodeText(Get(o, "name"), Field(p, "name")));
    KAVREL_DECODE_FIELD(l.image, DecodeText(Get(o, "image"), Field(p, "image")));
    KAVREL_DECODE_FIELD(l.author, DecodeText(Get(o, "author"), Field(p, "author")));
    // The look-up name must be all lower case, because the keys were folded and "isCommercial"
    // would never be found. The path keeps the readable spelling.
    KAVREL_DECODE_FIELD(l.is_commercial, DecodeBool(Get(o, "iscommercial"), Field(p, "isCommercial")));
    KAVREL_DECODE_FIELD(l.weight, DecodeDouble(Get(o, "weight"), Field(p, "weight")));
    KAVREL_DECODE_FIELD(l.is_hiden, DecodeBool(Get(o, "ishiden"), Field(p, "isHiden")));
    return l;
  });
}

absl::StatusOr<std::vector<SdVae>> DecodeSdVaes(const json& v) {
  return DecodeObjectList<SdVae>(v, [](const json& o, const std::string& p)
                                        -> absl::StatusOr<SdVae> {
    SdVae e;
    KAVREL_DECODE_FIELD(e.id, DecodeText(Get(o, "id"), Field(p, "id")));
    KAVREL_DECODE_FIELD(e.name, DecodeText(Get(o, "name"), Field(p, "name")));
    KAVREL_DECODE_FIELD(e.value, DecodeText(Get(o, "value"), Field(p, "value")));
    return e;
  });
}

absl::StatusOr<std::vector<ControllorConfig>> DecodeControllors(const json& v) {
  return DecodeObjectList<ControllorConfig>(v, [](const json& o, const std::string& p)
                                                   -> absl::StatusOr<ControllorConfig> {
    ControllorConfig c;
    KAVREL_DECODE_FIELD(c.id, DecodeText(Get(o, "id"), Field(p, "id")));
    KAVREL_DECODE_FIELD(c.name, DecodeText(Get(o, "name"), Field(p, "name")));
    const json& params = Get(o, "params");
    if (!params.is_null()) {
      if (!params.is_array()) return TypeError(Field(p, "params"), "slice", params);
      for (size_t k = 0; k < params.size(); ++k) {
        // Null elements are accepted and stored as {}, so the remaining settings keep their
        // positions. A wrong kind is reported with a path such as "[1].params[0]".
        if (!params[k].is_object() && !params[k].is_null()) {
          return TypeError(Elem(Field(p, "params"), k), "map", params[k]);
        }
        c.params.push_back(params[k].is_null() ? json::object() : params[k]);
      }
    }
    return c;
  });
}

absl::StatusOr<HiresFixParams> DecodeHiresFixParams(const json& v) {
  HiresFixParams h;
  if (v.is_null()) return h;
  if (!v.is_object()) return TypeError("", "map", v);
  json o = LowerKeys(v);
  // Copies one descriptor. A missing key stays null, and any other kind than a map is refused; the
  // contents are not checked.
  auto descriptor = [&](const char* key, Descriptor* out) -> absl::Status {
    const json& d = Get(o, key);
    if (!d.is_null() && !d.is_object()) return TypeError(key, "map", d);
    *out = d;
    return absl::OkStatus();
  };
  // Spelling out std::pair gives all elements the same type, as the braced list requires.
  // "denoisingstrength" is the folded form of the key.
  for (auto [key, target] : {std::pair{"scale", &h.scale}, std::pair{"upscaler", &h.upscaler},
                             std::pair{"step", &h.step},
                             std::pair{"denoisingstrength", &h.denoising_strength}}) {
    if (absl::Status s = descriptor(key, target); !s.ok()) return s;
  }
  return h;
}

// Follows the same rule as DecodeHiresFixParams: null input leaves both descriptors null, and a
// present one must be a map.
absl::StatusOr<AdetailerParams> DecodeAdetailerParams(const json& v) {
  AdetailerParams a;
  if (v.is_null()) return a;
  if (!v.is_object()) return TypeError("", "map", v);
  json o = LowerKeys(v);
  for (auto [key, target] : {std::pair{"model", &a.model}, std::pair{"confidence", &a.confidence}}) {
    const json& d = Get(o, key);
    if (!d.is_null() && !d.is_object()) return TypeError(key, "map", d);
    *target = d;
  }
  return a;
}

}  // namespace kavrel::playground::internal
