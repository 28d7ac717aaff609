// Query shapes: what an index has to offer a query, with the values left out.
//
// A command is reduced to the shape of each query it runs: the collection, the fields it pins
// to one value (equality and $in), the fields it bounds by a range ($gt, $gte, $lt, $lte), the
// fields it only tests otherwise ($ne, $exists, $nin, $nor, ...) and its sort.
//
//   for (const QueryShape& shape : QueryShapesOf(command)) {
//     if (!IsServed(shape, indexes_of_its_collection)) ...   // every document would be read
//   }
//
// A shape is served when it looks documents up by `_id`, or when an index leads with exactly its
// equality fields (in any order) followed by its sort (in order, every direction the same or every
// one reversed); with no equality field, an index that leads with the sort, or with one of its
// range fields when it has no sort. A query with none of these reads the whole collection.
//
// Values and documents are never kept, so a shape may be logged or stored freely.
// Thread-safety: plain values and pure functions.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/doc.h"

namespace kavrel::mongodb {

// One key of an index or a sort: a field and its direction (1 or -1).
struct KeyField {
  std::string field;
  int direction = 1;

  friend bool operator==(const KeyField&, const KeyField&) = default;
  friend auto operator<=>(const KeyField&, const KeyField&) = default;
};

struct QueryShape {
  std::string collection;
  std::string command;             // "find", "update", "aggregate", ...
  std::vector<std::string> equality;  // sorted, without repeats
  std::vector<std::string> range;     // sorted, without repeats
  std::vector<std::string> other;     // sorted, without repeats
  std::vector<KeyField> sort;

  // e.g. `img2img_task_execution_unit find eq{isDeleted,status} sort{_id:1}`.
  std::string ToString() const;
  // {"collection": ..., "command": ..., "equality": [...], "range": [...], "other": [...],
  //  "sort": [{"field": ..., "direction": ...}]}
  mongo::Doc ToDoc() const;
  static absl::StatusOr<QueryShape> FromDoc(const mongo::Doc& doc);

  friend bool operator==(const QueryShape&, const QueryShape&) = default;
  friend auto operator<=>(const QueryShape&, const QueryShape&) = default;
};

// One query of a command: its shape and its filter.
struct Query {
  QueryShape shape;
  mongo::Doc filter;
};

// The queries `command` runs (a command document as sent to the server): one for a find, count,
// distinct, findAndModify or aggregate (its leading $match and the $sort right after it), one per
// statement of an update or delete; none for commands that select nothing (insert, getMore,
// transactions, handshakes, index commands) and for change streams (an aggregate opening with
// $changeStream reads the change history, not the collection).
std::vector<Query> QueriesOf(const mongo::Doc& command);
// Their shapes only.
std::vector<QueryShape> QueryShapesOf(const mongo::Doc& command);

// The keys of an index's key document ({"uid": 1, "lastRunTime": -1}), in order; keys that are
// not ascending or descending (text, hashed) end the list.
std::vector<KeyField> IndexKeysOf(const mongo::Doc& key);

// The first of `indexes` (each an index's keys) that serves `shape` as the file comment says
// ({_id: 1} for a lookup by _id); none when no index does.
std::optional<std::vector<KeyField>> ServingIndex(const QueryShape& shape,
                                                  const std::vector<std::vector<KeyField>>& indexes);
inline bool IsServed(const QueryShape& shape, const std::vector<std::vector<KeyField>>& indexes) {
  return ServingIndex(shape, indexes).has_value();
}

}  // namespace kavrel::mongodb
