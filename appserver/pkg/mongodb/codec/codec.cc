/*
 * Builds the error statuses for stored values that cannot be decoded. The reader of a single value
 * reports the mismatch, and each enclosing level passes that status through Prefix on its way out,
 * so the key path grows from the innermost key outwards.
 */
#include "appserver/pkg/mongodb/codec/codec.h"

#include <sstream>

namespace kavrel::mongodb::codec::internal {

std::string_view TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "objectId";
    case BSON_TYPE_BOOL: return "bool";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_INT32: return "int32";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "int64";
    case BSON_TYPE_DECIMAL128: return "decimal128";
    default: return "other";
  }
}

absl::Status TypeError(std::string_view expected, const bson_iter_t& it) {
  return absl::InvalidArgumentError("expected " + std::string(expected) + ", got " +
                                    std::string(TypeName(bson_iter_type(&it))));
}

absl::Status Prefix(std::string_view key, absl::Status st) {
  // Callers wrap the result of a read without checking it first, so success must pass through
  // untouched.
  if (st.ok()) return st;
  // Nested keys read "requestParams.batchcount: expected ...": a message that starts with a key
  // path (no blank before its first ": ") gets the outer key joined with a dot.
  const std::string msg(st.message());
  const size_t colon = msg.find(": ");
  // "expected a number, got string" has no ": " and becomes "weight: expected ..."; the next
  // level, key "0", then finds the colon before any blank and yields "0.weight: expected ...".
  const bool nested = colon != std::string::npos && msg.find(' ') > colon;
  return absl::Status(st.code(), std::string(key) + (nested ? "." : ": ") + msg);
}

// Covers both fractions such as 1.5 and whole values out of range.
absl::Status NotAnInteger(double d) {
  std::ostringstream os;
  os << "double " << d << " does not fit a 64-bit integer";
  return absl::InvalidArgumentError(os.str());
}

}  // namespace kavrel::mongodb::codec::internal
