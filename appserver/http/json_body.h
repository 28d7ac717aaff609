// Reading JSON request bodies into records, the way every route binds its body: the body must be
// one JSON object; keys the record does not know are ignored; a key that is absent or null leaves
// its field empty; a value of the wrong JSON type fails the whole body.
//
//   absl::StatusOr<schema::SaveAgentTaskRequest> req =
//       http::BindJson<schema::SaveAgentTaskRequest>(c.request().body());
//   if (!req.ok()) { log::Errorf("parse request body error , err:%v", req.status()); ... }
//
// Records are codec records (appserver/pkg/mongodb/codec/json_codec.h): their field tables give
// the JSON keys and types.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"
#include "nlohmann/json.hpp"

namespace kavrel::http {

// Deepest nesting of arrays and objects a body may have; request records need a handful.
inline constexpr int kMaxJsonDepth = 512;
// Most array elements and object members a body may hold, counted over every level; request
// records hold a few hundred at most. Each parsed value costs tens of bytes and an allocation, so
// a body of tiny values ("[],[],...") costs twenty times its size and seconds to parse; long
// texts (masks as data URLs) are single values and cost about their size.
inline constexpr size_t kMaxJsonValues = 10000;

// The body as a JSON object, with the value nlohmann's parser gives the same text (read by a
// faster parser); InvalidArgument for an empty body, malformed JSON, another value, nesting deeper
// than kMaxJsonDepth or more than kMaxJsonValues values (the limits are checked before anything is
// parsed), ResourceExhausted when there is no memory to read it.
absl::StatusOr<nlohmann::json> ParseJsonObject(std::string_view body);

template <mongodb::codec::Record T>
absl::StatusOr<T> BindJson(std::string_view body) {
  absl::StatusOr<nlohmann::json> j = ParseJsonObject(body);
  if (!j.ok()) return j.status();
  return mongodb::codec::FromJson<T>(*j);
}

}  // namespace kavrel::http
