"""MongoDB's query, update and aggregation language, borrowed from mongomock and corrected.

The stand-in keeps documents itself; mongomock only evaluates filters, applies update operators to
one document at a time (on a scratch collection) and runs aggregation stages over a list. These
functions never mutate the documents they are given: stored documents are replaced, not changed,
which is what makes the transaction snapshots cheap.

Corrections of mongomock 4.1.2 (each has a test on the C++ side):
- $inc and $sum turned int64 into int32 whenever the result fitted.
- _id ended up last after upserts, inclusion projections and $group.
"""

import copy

import mongomock
from bson.int64 import Int64
from bson.objectid import ObjectId
from mongomock import aggregate as mm_aggregate
from mongomock import collection as mm_collection
from mongomock import filtering


NO_VALUE = object()


class QueryError(Exception):
    """A filter, update or pipeline MongoDB would reject; code is MongoDB's error code."""

    def __init__(self, message, code=2):
        super().__init__(message)
        self.code = code


# ---------------------------------------------------------------------------- mongomock fixes


def _widen(result, *inputs):
    """MongoDB's integer arithmetic: int64 if any input was int64."""
    if type(result) is int and any(isinstance(v, Int64) for v in inputs):
        return Int64(result)
    return result


_original_inc = mm_collection._updaters['$inc']


def _inc_keeping_int64(doc, field_name, value):
    old = None
    if isinstance(doc, dict):
        old = doc.get(field_name)
    elif isinstance(doc, list) and field_name.isdigit() and int(field_name) < len(doc):
        old = doc[int(field_name)]
    _original_inc(doc, field_name, value)
    if isinstance(doc, dict):
        doc[field_name] = _widen(doc[field_name], old, value)
    elif isinstance(doc, list):
        doc[int(field_name)] = _widen(doc[int(field_name)], old, value)


mm_collection._updaters['$inc'] = _inc_keeping_int64

_original_sum = mm_aggregate._GROUPING_OPERATOR_MAP['$sum']


def _sum_keeping_int64(values):
    values = list(values)
    return _widen(_original_sum(values), *values)


mm_aggregate._GROUPING_OPERATOR_MAP['$sum'] = _sum_keeping_int64


def id_first(doc):
    """doc with _id as its first field, as MongoDB stores and returns it."""
    if not isinstance(doc, dict) or '_id' not in doc or next(iter(doc)) == '_id':
        return doc
    result = {'_id': doc['_id']}
    for key, value in doc.items():
        if key != '_id':
            result[key] = value
    return result


# ---------------------------------------------------------------------------- matching and reading


def matches(filter_doc, doc):
    try:
        return filtering.filter_applies(filter_doc or {}, doc)
    except QueryError:
        raise
    except Exception as err:  # mongomock raises assorted types for unsupported operators
        raise QueryError('bad filter: %s' % err, 2) from err


def sort_docs(docs, sort_spec):
    """Stable multi-key sort like MongoDB's (missing fields sort as null, before values)."""
    if not sort_spec:
        return list(docs)
    result = list(docs)
    for key, direction in reversed(list(sort_spec.items())):
        if key == '$natural' and direction in (1, -1):
            if direction < 0:
                result.reverse()
            continue
        if isinstance(direction, bool) or not isinstance(direction, (int, float)) or direction not in (1, -1):
            raise QueryError('bad sort order for %s: %r' % (key, direction), 15974)
        result.sort(key=lambda d, k=key: filtering.resolve_sort_key(k, d), reverse=direction < 0)
    return result


_projector = mongomock.MongoClient().get_database('projection').get_collection('projection')


def project(doc, projection):
    if not projection:
        return doc
    try:
        return id_first(_projector._copy_only_fields(doc, dict(projection), dict))
    except Exception as err:
        raise QueryError('bad projection: %s' % err, 2) from err


def distinct_values(docs, key):
    values = []
    for doc in docs:
        for candidate in filtering.iter_key_candidates(key, doc):
            items = candidate if isinstance(candidate, list) else [candidate]
            for item in items:
                if item is not filtering.NOTHING and item not in values:
                    values.append(item)
    return values


def run_pipeline(docs, pipeline):
    """Runs aggregation stages over a list of documents."""
    for stage in pipeline:
        if not isinstance(stage, dict) or len(stage) != 1:
            raise QueryError('a pipeline stage must be a document with one field', 40323)
        name = next(iter(stage))
        if name in ('$lookup', '$graphLookup', '$out', '$merge'):
            raise QueryError('%s is not supported by the stand-in' % name, 2)
    try:
        cursor = mm_aggregate.process_pipeline(copy.deepcopy(docs), None, pipeline, None)
        return [id_first(doc) for doc in cursor]
    except Exception as err:
        raise QueryError('aggregation failed: %s' % err, 2) from err


# ---------------------------------------------------------------------------- writing


def is_operator_update(update):
    return isinstance(update, dict) and bool(update) and all(k.startswith('$') for k in update)


def _validate_update(update):
    if isinstance(update, list):
        raise QueryError('pipeline updates are not supported by the stand-in', 2)
    if not isinstance(update, dict):
        raise QueryError('update must be a document', 14)


# One scratch collection applies update operators to a single document at a time.
_scratch = mongomock.MongoClient().get_database('scratch').get_collection('scratch')


def _run_on_scratch(doc, action):
    _scratch.delete_many({})
    try:
        if doc is not None:
            _scratch.insert_one(copy.deepcopy(doc))
        action()
        docs = list(_scratch.find({}))
        return docs[0] if docs else None
    except QueryError:
        raise
    except Exception as err:
        raise QueryError(str(err) or type(err).__name__, 2) from err
    finally:
        _scratch.delete_many({})


def _expand_all_positional(doc, update):
    """Rewrites paths with the all-positional operator ($[]) into one path per array element,
    which mongomock can apply ("a.$[].b" over a two-element a -> "a.0.b", "a.1.b")."""
    if not any('$[]' in path for fields in update.values() if isinstance(fields, dict) for path in fields):
        return update
    expanded = {}
    for op, fields in update.items():
        if not isinstance(fields, dict):
            expanded[op] = fields
            continue
        out = expanded.setdefault(op, {})
        for path, value in fields.items():
            segments = path.split('.')
            if '$[]' not in segments:
                out[path] = value
                continue
            for concrete in _expand_path(doc, segments, path):
                out[concrete] = value
    return expanded


def _expand_path(value, segments, full_path):
    last = max(i for i, seg in enumerate(segments) if seg == '$[]')
    paths = []

    def walk(node, i, prefix):
        if i > last:
            paths.append('.'.join(prefix + segments[i:]))
            return
        seg = segments[i]
        if seg == '$[]':
            if not isinstance(node, list):
                raise QueryError("The path '%s' must exist in the document in order to apply array updates."
                                 % '.'.join(prefix), 2)
            for index, item in enumerate(node):
                walk(item, i + 1, prefix + [str(index)])
            return
        if isinstance(node, dict) and seg in node:
            walk(node[seg], i + 1, prefix + [seg])
        elif isinstance(node, list) and seg.isdigit() and int(seg) < len(node):
            walk(node[int(seg)], i + 1, prefix + [seg])
        else:
            raise QueryError("The path '%s' must exist in the document in order to apply array updates."
                             % '.'.join(prefix + [seg]), 2)

    walk(value, 0, [])
    return paths


def apply_update(doc, update, array_filters=None):
    """The document after update (operators or a replacement); doc itself is not changed."""
    _validate_update(update)
    if array_filters:
        raise QueryError('arrayFilters are not supported by the stand-in', 2)
    if not is_operator_update(update):
        if any(k.startswith('$') for k in update):
            raise QueryError('an update mixes operators and fields', 9)
        replaced = {'_id': doc['_id']}
        for key, value in update.items():
            if key == '_id' and value != doc['_id']:
                raise QueryError("the (immutable) field '_id' was found to have been altered", 66)
            if key != '_id':
                replaced[key] = copy.deepcopy(value)
        return replaced
    if '_id' in update.get('$set', {}) and update['$set']['_id'] != doc['_id']:
        raise QueryError("Performing an update on the path '_id' would modify the immutable field '_id'", 66)
    update = _expand_all_positional(doc, update)
    result = _run_on_scratch(doc, lambda: _scratch.update_one({'_id': doc['_id']}, update))
    return id_first(result)


def upsert_document(filter_doc, update):
    """The document an upsert inserts when nothing matches filter_doc."""
    _validate_update(update)
    if not is_operator_update(update):
        new_doc = {}
        if isinstance(filter_doc.get('_id'), (str, int, ObjectId)):
            new_doc['_id'] = filter_doc['_id']
        for key, value in update.items():
            new_doc[key] = copy.deepcopy(value)
        if '_id' not in new_doc:
            new_doc['_id'] = ObjectId()
        return id_first(new_doc)
    result = _run_on_scratch(None, lambda: _scratch.update_one(filter_doc, update, upsert=True))
    if result is None:
        raise QueryError('upsert produced no document', 2)
    return id_first(result)


def prepare_insert(doc):
    if not isinstance(doc, dict):
        raise QueryError('document to insert must be a document', 14)
    if '_id' not in doc:
        doc = dict(doc)
        doc['_id'] = ObjectId()
    for key in doc:
        if key.startswith('$'):
            raise QueryError("Document can't have $ prefixed field names: %s" % key, 2)
    return id_first(doc)
