/*
 * Reduces a MongoDB command document to query shapes and finds the index that serves a shape.
 * QueriesOf picks the filter and sort by command name and passes them to MakeQuery, which walks
 * the filter recursively, collects field names into one Fields and then makes its three sets
 * disjoint. ServingIndex compares the result with index keys that were read by the same KeysOf
 * that reads sorts, so both sides have one form. The functions keep no state between calls.
 */
#include "appserver/pkg/mongodb/query_shape.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace kavrel::mongodb {
namespace {

using mongo::BsonType;
using mongo::Doc;
using mongo::Element;

// Sets drop repeated fields and iterate in sorted order, which gives QueryShape its sorted lists.
// While a filter is being walked a field may sit in several sets; MakeQuery settles that at the
// end.
struct Fields {
  std::set<std::string> equality;
  std::set<std::string> range;
  std::set<std::string> other;
};

// Only the first key decides: {"$gt": 1} is an operator document, while {"x": 1} and {} are plain
// values to compare with.
bool IsOperatorDoc(const Doc& doc) {
  std::vector<Element> elements = doc.Elements();
  return !elements.empty() && elements.front().key().starts_with('$');
}

// Accepts a direction held as an integer or as a double, so 1 and 1.0 both give 1. Other numbers,
// such as 0 or 2, give nullopt.
std::optional<int> Direction(const Element& e) {
  double v = 0;
  if (absl::StatusOr<int64_t> i = e.AsInt64(); i.ok()) {
    v = static_cast<double>(*i);
  } else if (absl::StatusOr<double> d = e.AsDouble(); d.ok()) {
    v = *d;
  } else {
    return std::nullopt;
  }
  if (v == 1) return 1;
  if (v == -1) return -1;
  return std::nullopt;
}

// Declared ahead because AddBranches and AddFilter call each other for nested $and, $or and $nor.
void AddFilter(const Doc& filter, Fields& out);

// The field's conditions: an operator document classifies by its operators; anything else is a
// value the field must equal.
void AddCondition(const std::string& field, const Element& value, Fields& out) {
  if (value.type() != BsonType::kDocument) {
    out.equality.insert(field);
    return;
  }
  absl::StatusOr<Doc> condition = value.AsDocument();
  if (!condition.ok() || !IsOperatorDoc(*condition)) {
    out.equality.insert(field);
    return;
  }
  // One document can file its field more than once: {"$gte": 1, "$ne": 5} adds it to range and to
  // other, and MakeQuery later keeps only range.
  for (const Element& op : condition->Elements()) {
    const std::string_view name = op.key();
    if (name == "$eq" || name == "$in") {
      out.equality.insert(field);
    } else if (name == "$gt" || name == "$gte" || name == "$lt" || name == "$lte") {
      out.range.insert(field);
    } else {
      out.other.insert(field);
    }
  }
}

// Branches of a conjunction all hold at once, so they write straight into the caller's sets. A
// value that is not an array adds nothing, and a branch that is not a document is skipped.
void AddBranches(const Element& branches, Fields& out, bool conjunction) {
  absl::StatusOr<Doc> list = branches.AsArray();
  if (!list.ok()) return;
  for (const Element& branch : list->Elements()) {
    absl::StatusOr<Doc> doc = branch.AsDocument();
    if (!doc.ok()) continue;
    if (conjunction) {
      AddFilter(*doc, out);
      continue;
    }
    // A field of a disjunction or a negation narrows nothing by itself.
    Fields inner;
    // The branch is collected apart so that its equalities cannot reach the caller's equality set.
    // For {"$or": [{"a": 1}, {"b": {"$gt": 2}}]}, a lands in inner.equality and b in inner.range,
    // yet both end up in other.
    AddFilter(*doc, inner);
    for (auto* set : {&inner.equality, &inner.range, &inner.other}) {
      out.other.insert(set->begin(), set->end());
    }
  }
}

void AddFilter(const Doc& filter, Fields& out) {
  for (const Element& e : filter.Elements()) {
    const std::string key(e.key());
    if (key == "$and") {
      AddBranches(e, out, true);
    } else if (key == "$or" || key == "$nor") {
      AddBranches(e, out, false);
    } else if (key.starts_with('$')) {
      continue;  // $expr, $comment, ...: nothing an index bounds
    } else {
      AddCondition(key, e, out);
    }
  }
}

std::vector<KeyField> KeysOf(const Doc& key) {
  std::vector<KeyField> keys;
  for (const Element& e : key.Elements()) {
    std::optional<int> direction = Direction(e);
    // Stops instead of skipping, since later keys would otherwise move up a position: {"a": 1,
    // "b": "text", "c": 1} gives only a, not a followed by c.
    if (!direction) break;
    keys.push_back({std::string(e.key()), *direction});
  }
  return keys;
}

// Merges what the filter says of each field into a single class, with equality before range and
// range before other. Thus {"a": {"$gt": 1, "$ne": 3}} leaves a in range alone.
Query MakeQuery(std::string collection, std::string command, const Doc& filter,
                const Doc& sort) {
  Fields fields;
  AddFilter(filter, fields);
  // A field with an equality is pinned, whatever else the filter says of it.
  for (const std::string& f : fields.equality) {
    fields.range.erase(f);
    fields.other.erase(f);
  }
  for (const std::string& f : fields.range) fields.other.erase(f);
  QueryShape shape{.collection = std::move(collection),
                   .command = std::move(command),
                   .equality = {fields.equality.begin(), fields.equality.end()},
                   .range = {fields.range.begin(), fields.range.end()},
                   .other = {fields.other.begin(), fields.other.end()},
                   .sort = KeysOf(sort)};
  // The filter travels beside the shape with its values; the shape holds only names and
  // directions.
  return Query{std::move(shape), filter};
}

// A field that is missing or not a document reads as an empty one, so a find without a filter
// still yields a shape, just with no fields.
Doc DocOr(const Doc& parent, std::string_view field) {
  absl::StatusOr<Doc> doc = parent.GetDocument(field);
  return doc.ok() ? *std::move(doc) : Doc();
}

mongo::Array StringArray(const std::vector<std::string>& values) { return mongo::Array::Of(values); }

// Keeps the stored order and drops entries that are not strings. The range list must already be
// sorted, because ServingIndex searches it by halving.
std::vector<std::string> ReadStrings(const Doc& doc, std::string_view field) {
  std::vector<std::string> out;
  absl::StatusOr<Doc> list = doc.GetArray(field);
  if (!list.ok()) return out;
  for (const Element& e : list->Elements()) {
    if (absl::StatusOr<std::string_view> s = e.AsUtf8(); s.ok()) out.emplace_back(*s);
  }
  return out;
}

}  // namespace

std::string QueryShape::ToString() const {
  std::string text = absl::StrCat(collection, " ", command, " eq{", absl::StrJoin(equality, ","), "}");
  if (!range.empty()) absl::StrAppend(&text, " range{", absl::StrJoin(range, ","), "}");
  if (!other.empty()) absl::StrAppend(&text, " other{", absl::StrJoin(other, ","), "}");
  if (!sort.empty()) {
    absl::StrAppend(&text, " sort{",
                    absl::StrJoin(sort, ",",
                                  [](std::string* out, const KeyField& k) {
                                    absl::StrAppend(out, k.field, ":", k.direction);
                                  }),
                    "}");
  }
  return text;
}

Doc QueryShape::ToDoc() const {
  Doc doc{{"collection", collection},
          {"command", command},
          {"equality", StringArray(equality)},
          {"range", StringArray(range)},
          {"other", StringArray(other)}};
  {
    // The inner scope ends the builder's life before doc is returned.
    mongo::ArrayBuilder keys = doc.BeginArray("sort");
    for (const KeyField& k : sort) keys.AddDocument(Doc{{"field", k.field}, {"direction", k.direction}});
  }
  return doc;
}

// Only the collection is required. Other missing parts fall back to an empty command, empty lists,
// or direction 1 for a sort key.
absl::StatusOr<QueryShape> QueryShape::FromDoc(const Doc& doc) {
  QueryShape shape;
  absl::StatusOr<std::string> collection = doc.GetUtf8("collection");
  if (!collection.ok()) return collection.status();
  shape.collection = *std::move(collection);
  shape.command = doc.GetUtf8("command").value_or("");
  shape.equality = ReadStrings(doc, "equality");
  shape.range = ReadStrings(doc, "range");
  shape.other = ReadStrings(doc, "other");
  if (absl::StatusOr<Doc> keys = doc.GetArray("sort"); keys.ok()) {
    for (const Element& e : keys->Elements()) {
      absl::StatusOr<Doc> key = e.AsDocument();
      if (!key.ok()) continue;
      shape.sort.push_back({key->GetUtf8("field").value_or(""),
                            static_cast<int>(key->GetInt64("direction").value_or(1))});
    }
  }
  return shape;
}

std::vector<Query> QueriesOf(const Doc& command) {
  std::vector<Element> elements = command.Elements();
  if (elements.empty()) return {};
  // A command document names its command in the first key, and for the commands handled here that
  // key's value is the collection.
  const std::string name(elements.front().key());
  absl::StatusOr<std::string_view> target = elements.front().AsUtf8();
  if (!target.ok()) return {};  // getMore, killCursors, admin commands: no collection
  const std::string collection(*target);

  if (name == "find") {
    return {MakeQuery(collection, name, DocOr(command, "filter"), DocOr(command, "sort"))};
  }
  if (name == "count" || name == "distinct") {
    return {MakeQuery(collection, name, DocOr(command, "query"), Doc())};
  }
  if (name == "findAndModify" || name == "findandmodify") {
    // Both spellings are stored as one, so the same query gives equal shapes whichever was sent.
    return {MakeQuery(collection, "findAndModify", DocOr(command, "query"), DocOr(command, "sort"))};
  }
  if (name == "aggregate") {
    absl::StatusOr<Doc> pipeline = command.GetArray("pipeline");
    Doc match;
    Doc sort;
    if (pipeline.ok()) {
      std::vector<Element> stages = pipeline->Elements();
      if (!stages.empty()) {
        // A change stream reads the change history, not the collection's documents.
        absl::StatusOr<Doc> first = stages.front().AsDocument();
        if (first.ok() && first->Has("$changeStream")) return {};
      }
      // Moves past the first stage only when it is a $match, so a $sort counts right after it or
      // in first place. With $match, $skip, $sort, the stage examined is $skip and the shape has
      // no sort.
      size_t i = 0;
      if (i < stages.size()) {
        absl::StatusOr<Doc> stage = stages[i].AsDocument();
        if (stage.ok() && stage->Has("$match")) {
          match = DocOr(*stage, "$match");
          ++i;
        }
      }
      if (i < stages.size()) {
        absl::StatusOr<Doc> stage = stages[i].AsDocument();
        if (stage.ok() && stage->Has("$sort")) sort = DocOr(*stage, "$sort");
      }
    }
    return {MakeQuery(collection, name, match, sort)};
  }
  if (name == "update" || name == "delete") {
    std::vector<Query> shapes;
    absl::StatusOr<Doc> statements = command.GetArray(name == "update" ? "updates" : "deletes");
    if (!statements.ok()) return shapes;
    // Each statement selects documents on its own, so each gets its own shape, in statement order.
    for (const Element& e : statements->Elements()) {
      absl::StatusOr<Doc> statement = e.AsDocument();
      if (statement.ok()) shapes.push_back(MakeQuery(collection, name, DocOr(*statement, "q"), Doc()));
    }
    return shapes;
  }
  return {};
}

std::vector<QueryShape> QueryShapesOf(const Doc& command) {
  std::vector<QueryShape> shapes;
  // The reference is not const so that the shape can be moved out; the filters go away with the
  // temporary vector.
  for (Query& q : QueriesOf(command)) shapes.push_back(std::move(q.shape));
  return shapes;
}

std::vector<KeyField> IndexKeysOf(const Doc& key) { return KeysOf(key); }

std::optional<std::vector<KeyField>> ServingIndex(const QueryShape& shape,
                                                  const std::vector<std::vector<KeyField>>& indexes) {
  const std::set<std::string> equality(shape.equality.begin(), shape.equality.end());
  // MongoDB keeps an _id index on ordinary collections, so this answer does not depend on what
  // indexes lists.
  if (equality.contains("_id")) return std::vector<KeyField>{{"_id", 1}};
  // Sorting on a pinned field orders nothing.
  std::vector<KeyField> sort;
  // With status and isDeleted pinned, a sort on status then _id shrinks to _id, which an index on
  // status, isDeleted, _id can supply.
  for (const KeyField& k : shape.sort) {
    if (!equality.contains(k.field)) sort.push_back(k);
  }
  if (equality.empty() && sort.empty() && shape.range.empty()) return std::nullopt;

  for (const std::vector<KeyField>& index : indexes) {
    // Keeps index[i] and index[equality.size() + i] below within bounds. Extra trailing keys in
    // the index do no harm.
    if (index.size() < equality.size() + sort.size()) continue;
    // Compared as sets, because the order of pinned fields in the index does not matter, only that
    // they fill its first places.
    std::set<std::string> leading;
    for (size_t i = 0; i < equality.size(); ++i) leading.insert(index[i].field);
    if (leading != equality) continue;
    if (equality.empty() && sort.empty()) {
      // Only ranges: the index must lead with one of them.
      if (std::binary_search(shape.range.begin(), shape.range.end(), index.front().field)) {
        return index;
      }
      continue;
    }
    // Both start true, so an empty sort passes on the equality prefix alone. An index can be read
    // backwards: key lastRunTime:-1 against sort lastRunTime:1 clears same but leaves reversed.
    // Index a:1, b:1 against sort a:1, b:-1 clears reversed at a and same at b, so it does not
    // serve.
    bool same = true;
    bool reversed = true;
    for (size_t i = 0; i < sort.size(); ++i) {
      const KeyField& k = index[equality.size() + i];
      if (k.field != sort[i].field) {
        same = reversed = false;
        break;
      }
      same = same && k.direction == sort[i].direction;
      reversed = reversed && k.direction == -sort[i].direction;
    }
    // The first match wins, so the order of indexes decides between several that would serve.
    if (same || reversed) return index;
  }
  return std::nullopt;
}

}  // namespace kavrel::mongodb
