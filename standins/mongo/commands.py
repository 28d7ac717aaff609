"""The commands libmongoc sends, answered from a Store.

Each handler takes (server, request, txn, state) and returns the reply document, or raises
CommandError (-> {ok: 0}) or Blocked (the server parks the request and calls the handler again
with the same state once the blocking transaction has ended; write handlers keep their progress
in state so statements already applied are not applied twice).
"""

import datetime
import time

from bson.int64 import Int64
from bson.objectid import ObjectId

import changestreams
import engine
from engine import QueryError
from store import CommandError, id_key

MAX_WIRE_VERSION = 13  # MongoDB 5.0
ELECTION_ID = ObjectId('7fffffff0000000000000001')
HANDLERS = {}


def command(*names):
    def register(fn):
        for name in names:
            HANDLERS[name] = fn
        return fn
    return register


def _collection_name(request, field):
    name = request.body.get(field)
    if not isinstance(name, str) or not name:
        raise CommandError(73, 'collection name must be a non-empty string', 'InvalidNamespace')
    return name


def _doc_arg(body, field, default=None):
    value = body.get(field, default)
    if value is not None and not isinstance(value, dict):
        raise CommandError(14, "'%s' must be a document" % field, 'TypeMismatch')
    return value if value is not None else {}


def _int_arg(body, field, default=0):
    value = body.get(field, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise CommandError(14, "'%s' must be a number" % field, 'TypeMismatch')
    return int(value)


# ---------------------------------------------------------------------------- handshake and admin


@command('hello', 'isMaster', 'ismaster')
def hello(server, request, txn, state):
    me = '%s:%d' % (server.advertised_host, server.port)
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    # No topologyVersion: without it libmongoc polls instead of holding an awaitable hello open,
    # which a one-thread server could not serve while it waits.
    reply = {
        'isWritablePrimary' if 'hello' in request.body else 'ismaster': True,
        'hosts': [me],
        'setName': server.replica_set,
        'setVersion': 1,
        'secondary': False,
        'primary': me,
        'me': me,
        'electionId': ELECTION_ID,
        'lastWrite': {'lastWriteDate': now, 'majorityWriteDate': now},
        'maxBsonObjectSize': 16 * 1024 * 1024,
        'maxMessageSizeBytes': 48000000,
        'maxWriteBatchSize': 100000,
        'localTime': now,
        'logicalSessionTimeoutMinutes': 30,
        'connectionId': request.connection_id,
        'minWireVersion': 0,
        'maxWireVersion': MAX_WIRE_VERSION,
        'readOnly': False,
        'ok': 1.0,
    }
    return reply


@command('configureFailPoint')
def configure_fail_point(server, request, txn, state):
    if request.db != 'admin':
        raise CommandError(13, 'configureFailPoint may only be run against the admin database', 'Unauthorized')
    count = server.failpoints.configure(request.body)
    # A change stream fault reaches the getMores that wait now, not only those still to come.
    server.cut_change_streams()
    if server.failpoints.forgets_history(request.body):
        server.store.changes.forget(request.body['data'].get('appName'))
    return {'count': Int64(count), 'ok': 1.0}


@command('ping')
def ping(server, request, txn, state):
    return {'ok': 1.0}


@command('buildInfo', 'buildinfo')
def build_info(server, request, txn, state):
    return {'version': '5.0.0', 'versionArray': [5, 0, 0, 0], 'gitVersion': 'stand-in',
            'bits': 64, 'maxBsonObjectSize': 16 * 1024 * 1024, 'ok': 1.0}


@command('getParameter')
def get_parameter(server, request, txn, state):
    return {'featureCompatibilityVersion': {'version': '5.0'}, 'ok': 1.0}


@command('serverStatus')
def server_status(server, request, txn, state):
    # changeStreams is the stand-in's own: how many change stream getMores wait now, per appName
    # of their client (tests learn from it that a stream is parked).
    waiting = {}
    for conn in server.waiting_change_streams():
        waiting[conn.app_name or ''] = waiting.get(conn.app_name or '', 0) + 1
    return {'host': server.advertised_host, 'version': '5.0.0', 'process': 'mongo-standin',
            'connections': {'current': len(server.connections)},
            'changeStreams': {'cursors': len(server.cursors.streams), 'waiting': waiting}, 'ok': 1.0}


@command('whatsmyuri')
def whats_my_uri(server, request, txn, state):
    return {'you': request.peer, 'ok': 1.0}


@command('endSessions', 'killSessions')
def end_sessions(server, request, txn, state):
    ids = request.body.get('endSessions', request.body.get('killSessions')) or []
    for lsid in ids if isinstance(ids, list) else []:
        server.store.end_session(lsid)
    return {'ok': 1.0}


@command('listDatabases')
def list_databases(server, request, txn, state):
    dbs = [{'name': name, 'sizeOnDisk': 0, 'empty': not colls} for name, colls in server.store.dbs.items()]
    return {'databases': dbs, 'totalSize': 0, 'ok': 1.0}


@command('dropDatabase')
def drop_database(server, request, txn, state):
    server.store.drop_database(request.db)
    return {'dropped': request.db, 'ok': 1.0}


# ---------------------------------------------------------------------------- collections and indexes


@command('create')
def create(server, request, txn, state):
    name = _collection_name(request, 'create')
    if server.store.collection(request.db, name) is not None:
        raise CommandError(48, 'Collection %s.%s already exists.' % (request.db, name), 'NamespaceExists')
    server.store.collection(request.db, name, create=True)
    return {'ok': 1.0}


@command('drop')
def drop(server, request, txn, state):
    name = _collection_name(request, 'drop')
    if not server.store.drop_collection(request.db, name):
        raise CommandError(26, 'ns not found', 'NamespaceNotFound')
    return {'ns': request.db + '.' + name, 'nIndexesWas': 1, 'ok': 1.0}


@command('listCollections')
def list_collections(server, request, txn, state):
    filter_doc = _doc_arg(request.body, 'filter')
    infos = []
    for name in server.store.dbs.get(request.db, {}):
        info = {'name': name, 'type': 'collection', 'options': {}, 'info': {'readOnly': False}}
        if engine.matches(filter_doc, info):
            infos.append(info)
    batch_size = _doc_arg(request.body, 'cursor').get('batchSize', 0)
    return server.cursors.first_batch(request.db + '.$cmd.listCollections', infos, batch_size)


@command('listIndexes')
def list_indexes(server, request, txn, state):
    name = _collection_name(request, 'listIndexes')
    coll = server.store.collection(request.db, name)
    if coll is None:
        raise CommandError(26, 'ns does not exist: %s.%s' % (request.db, name), 'NamespaceNotFound')
    batch_size = _doc_arg(request.body, 'cursor').get('batchSize', 0)
    return server.cursors.first_batch(request.db + '.' + name, [dict(ix) for ix in coll.indexes], batch_size)


@command('createIndexes')
def create_indexes(server, request, txn, state):
    name = _collection_name(request, 'createIndexes')
    indexes = request.body.get('indexes')
    if not isinstance(indexes, list) or not indexes:
        raise CommandError(2, "'indexes' must be a non-empty array", 'BadValue')
    coll = server.store.collection(request.db, name, create=True)
    before = len(coll.indexes)
    for index_spec in indexes:
        if not isinstance(index_spec, dict) or not isinstance(index_spec.get('key'), dict) or not index_spec.get('name'):
            raise CommandError(2, 'an index needs a key document and a name', 'BadValue')
        existing = next((ix for ix in coll.indexes if ix['name'] == index_spec['name']), None)
        if existing is not None:
            if list(existing['key'].items()) != list(index_spec['key'].items()):
                raise CommandError(86, 'index %s exists with another key' % index_spec['name'], 'IndexKeySpecsConflict')
            continue
        same_key = next((ix for ix in coll.indexes
                         if list(ix['key'].items()) == list(index_spec['key'].items())), None)
        if same_key is not None:
            raise CommandError(85, 'Index already exists with a different name: %s' % same_key['name'],
                               'IndexOptionsConflict')
        index = {'v': 2, 'key': index_spec['key'], 'name': index_spec['name']}
        if index_spec.get('unique'):
            index['unique'] = True
        coll.indexes.append(index)
    return {'numIndexesBefore': before, 'numIndexesAfter': len(coll.indexes),
            'createdCollectionAutomatically': before == 1 and not coll.docs, 'ok': 1.0}


@command('dropIndexes')
def drop_indexes(server, request, txn, state):
    name = _collection_name(request, 'dropIndexes')
    coll = server.store.collection(request.db, name)
    if coll is None:
        raise CommandError(26, 'ns not found', 'NamespaceNotFound')
    which = request.body.get('index')
    before = len(coll.indexes)
    if which == '*':
        coll.indexes = coll.indexes[:1]
    else:
        coll.indexes = [ix for ix in coll.indexes
                        if ix['name'] == '_id_' or (ix['name'] != which and ix['key'] != which)]
        if len(coll.indexes) == before:
            raise CommandError(27, 'index not found with name [%s]' % which, 'IndexNotFound')
    return {'nIndexesWas': before, 'ok': 1.0}


# ---------------------------------------------------------------------------- reads


def _candidates(store, db, name, filter_doc, txn):
    """The documents a filter may match: by _id when it pins the _id, else all of them."""
    wanted = filter_doc.get('_id', engine.NO_VALUE) if isinstance(filter_doc, dict) else engine.NO_VALUE
    if isinstance(wanted, dict) and list(wanted) == ['$eq']:
        wanted = wanted['$eq']
    if isinstance(wanted, dict) and list(wanted) == ['$in'] and isinstance(wanted['$in'], list):
        keys = list(dict.fromkeys(id_key(v) for v in wanted['$in'] if not isinstance(v, (dict, list))))
        if len(keys) == len(wanted['$in']):
            docs = [store.visible_doc(db, name, key, txn) for key in keys]
            order = {id(d): i for i, d in enumerate(store.visible_docs(db, name, txn))} if len(docs) > 1 else {}
            return sorted((d for d in docs if d is not None), key=lambda d: order.get(id(d), 0))
    elif wanted is not engine.NO_VALUE and not isinstance(wanted, (dict, list)):
        doc = store.visible_doc(db, name, id_key(wanted), txn)
        return [doc] if doc is not None else []
    return store.visible_docs(db, name, txn)


def _query(server, db, name, filter_doc, txn, sort=None, skip=0, limit=0, projection=None):
    docs = [d for d in _candidates(server.store, db, name, filter_doc, txn) if engine.matches(filter_doc, d)]
    docs = engine.sort_docs(docs, sort)
    if skip:
        docs = docs[skip:]
    if limit:
        docs = docs[:abs(limit)]
    return [engine.project(d, projection) for d in docs]


@command('find')
def find(server, request, txn, state):
    body = request.body
    name = _collection_name(request, 'find')
    limit = _int_arg(body, 'limit')
    skip = _int_arg(body, 'skip')
    if skip < 0:
        raise CommandError(2, 'skip must not be negative', 'BadValue')
    docs = _query(server, request.db, name, _doc_arg(body, 'filter'), txn, _doc_arg(body, 'sort'), skip,
                  limit, _doc_arg(body, 'projection', None) or None)
    single = bool(body.get('singleBatch')) or limit < 0
    return server.cursors.first_batch(request.db + '.' + name, docs, _int_arg(body, 'batchSize'), single)


@command('getMore')
def get_more(server, request, txn, state):
    cursor_id = request.body.get('getMore')
    if not isinstance(cursor_id, int):
        raise CommandError(14, 'getMore needs an int64 cursor id', 'TypeMismatch')
    stream = server.cursors.streams.get(int(cursor_id))
    if stream is not None:
        return _change_stream_more(server, request, int(cursor_id), stream, state)
    return server.cursors.next_batch(int(cursor_id), request.db, _int_arg(request.body, 'batchSize'))


def _change_stream_more(server, request, cursor_id, stream, state):
    """The next events of a change stream; with none yet the request waits (AwaitData) until a
    change or its maxTimeMS. Runs again, with the same state, each time it is woken."""
    first = 'deadline' not in state
    if first or state.pop('cut', False):
        server.failpoints.check_change_stream(request.app_name)
    if first:
        wait_ms = request.body.get('maxTimeMS', changestreams.DEFAULT_AWAIT_SECONDS * 1000)
        if isinstance(wait_ms, bool) or not isinstance(wait_ms, (int, float)) or wait_ms < 0:
            raise CommandError(2, 'maxTimeMS must be a non-negative number', 'BadValue')
        state['deadline'] = time.monotonic() + wait_ms / 1000.0
    batch = stream.batch(server.store, _int_arg(request.body, 'batchSize'))
    if not batch and not stream.closed and time.monotonic() < state['deadline']:
        raise changestreams.AwaitData(state['deadline'])
    if stream.closed:
        server.cursors.streams.pop(cursor_id, None)
    return {'cursor': {'nextBatch': batch, 'postBatchResumeToken': stream.post_batch_token(),
                       'id': Int64(0 if stream.closed else cursor_id), 'ns': stream.ns}, 'ok': 1.0}


@command('killCursors')
def kill_cursors(server, request, txn, state):
    ids = request.body.get('cursors') or []
    killed, missing = server.cursors.kill([int(i) for i in ids if isinstance(i, int)])
    if killed:
        server.store.changes.wake()  # a getMore waiting on a killed stream ends now
    return {'cursorsKilled': killed, 'cursorsNotFound': missing, 'cursorsAlive': [], 'cursorsUnknown': [],
            'ok': 1.0}


@command('count')
def count(server, request, txn, state):
    body = request.body
    docs = _query(server, request.db, _collection_name(request, 'count'), _doc_arg(body, 'query'), txn,
                  skip=_int_arg(body, 'skip'), limit=_int_arg(body, 'limit'))
    return {'n': len(docs), 'ok': 1.0}


@command('distinct')
def distinct(server, request, txn, state):
    key = request.body.get('key')
    if not isinstance(key, str):
        raise CommandError(14, "'key' must be a string", 'TypeMismatch')
    docs = _query(server, request.db, _collection_name(request, 'distinct'), _doc_arg(request.body, 'query'), txn)
    return {'values': engine.distinct_values(docs, key), 'ok': 1.0}


@command('aggregate')
def aggregate(server, request, txn, state):
    body = request.body
    pipeline = body.get('pipeline')
    if not isinstance(pipeline, list):
        raise CommandError(14, "'pipeline' must be an array", 'TypeMismatch')
    if changestreams.is_change_stream(pipeline):
        return _open_change_stream(server, request, txn)
    name = body.get('aggregate')
    docs = server.store.visible_docs(request.db, name, txn) if isinstance(name, str) else []
    # A leading $match runs on our side first: it is the common case and avoids copying everything.
    if pipeline and isinstance(pipeline[0], dict) and list(pipeline[0]) == ['$match']:
        docs = [d for d in docs if engine.matches(pipeline[0]['$match'], d)]
        pipeline = pipeline[1:]
    results = engine.run_pipeline(docs, pipeline)
    batch_size = _doc_arg(body, 'cursor').get('batchSize', 0)
    return server.cursors.first_batch('%s.%s' % (request.db, name), results, batch_size)


def _open_change_stream(server, request, txn):
    if txn is not None:
        raise CommandError(263, 'Cannot run aggregate with $changeStream in a multi-document transaction.',
                           'OperationNotSupportedInTransaction')
    server.failpoints.check_change_stream(request.app_name)
    body = request.body
    stream = changestreams.open_stream(server.store, request.db, body.get('aggregate'), body['pipeline'],
                                       request.app_name)
    batch_size = _int_arg(_doc_arg(body, 'cursor'), 'batchSize', 101)
    batch = stream.batch(server.store, batch_size) if batch_size > 0 else []
    cursor_id = 0 if stream.closed else server.cursors.open_stream(stream)
    return {'cursor': {'firstBatch': batch, 'postBatchResumeToken': stream.post_batch_token(),
                       'id': Int64(cursor_id), 'ns': stream.ns},
            'operationTime': server.store.changes.operation_time(), 'ok': 1.0}


# ---------------------------------------------------------------------------- writes


def _write_error(index, err):
    return {'index': index, 'code': err.code, 'errmsg': str(err)}


def _run_statements(request, txn, state, statements, apply):
    """Runs statements in order from where an earlier (blocked) attempt stopped."""
    state.setdefault('next', 0)
    state.setdefault('errors', [])
    ordered = request.body.get('ordered', True) is not False
    for index in range(state['next'], len(statements)):
        try:
            apply(index, statements[index])
        except (CommandError, QueryError) as err:
            if txn is not None:
                raise  # inside a transaction any failure fails (and aborts) it
            state['errors'].append(_write_error(index, err))
            if ordered:
                state['next'] = len(statements)
                break
        state['next'] = index + 1


def _reply_with_errors(state, reply):
    if state['errors']:
        reply['writeErrors'] = state['errors']
    reply['ok'] = 1.0
    return reply


@command('insert')
def insert(server, request, txn, state):
    db, name = request.db, _collection_name(request, 'insert')
    docs = request.body.get('documents')
    if not isinstance(docs, list):
        raise CommandError(14, "'documents' must be an array", 'TypeMismatch')
    store = server.store
    state.setdefault('n', 0)

    def apply(index, doc):
        doc = engine.prepare_insert(doc)
        key = id_key(doc['_id'])
        store.check_writable(db, name, [key], txn)
        if store.visible_doc(db, name, key, txn) is not None:
            raise CommandError(11000, 'E11000 duplicate key error collection: %s.%s index: _id_ dup key: '
                               '{ _id: %r }' % (db, name, doc['_id']), 'DuplicateKey')
        store.check_unique(db, name, doc, txn)
        store.write(db, name, key, doc, txn)
        state['n'] += 1

    _run_statements(request, txn, state, docs, apply)
    return _reply_with_errors(state, {'n': state['n']})


def _targets(store, db, name, filter_doc, txn, multi, sort=None):
    docs = [d for d in _candidates(store, db, name, filter_doc, txn) if engine.matches(filter_doc, d)]
    if sort:
        docs = engine.sort_docs(docs, sort)
    return docs if multi else docs[:1]


def _update_doc(store, db, name, old, update, txn, array_filters=None):
    """Writes the updated document; True if it changed."""
    new = engine.apply_update(old, update, array_filters)
    if new == old and list(new) == list(old):
        return new, False
    store.check_unique(db, name, new, txn, ignore_key=id_key(old['_id']))
    store.write(db, name, id_key(old['_id']), new, txn, replace=not engine.is_operator_update(update))
    return new, True


def _upsert(store, db, name, filter_doc, update, txn):
    new = engine.upsert_document(filter_doc, update)
    key = id_key(new['_id'])
    store.check_writable(db, name, [key], txn)
    if store.visible_doc(db, name, key, txn) is not None:
        raise CommandError(11000, 'E11000 duplicate key error collection: %s.%s index: _id_' % (db, name),
                           'DuplicateKey')
    store.check_unique(db, name, new, txn)
    store.write(db, name, key, new, txn)
    return new


@command('update')
def update(server, request, txn, state):
    db, name = request.db, _collection_name(request, 'update')
    statements = request.body.get('updates')
    if not isinstance(statements, list):
        raise CommandError(14, "'updates' must be an array", 'TypeMismatch')
    store = server.store
    state.setdefault('n', 0)
    state.setdefault('modified', 0)
    state.setdefault('upserted', [])

    def apply(index, stmt):
        if not isinstance(stmt, dict) or 'u' not in stmt:
            raise CommandError(9, 'an update statement needs q and u', 'FailedToParse')
        filter_doc = _doc_arg(stmt, 'q')
        targets = _targets(store, db, name, filter_doc, txn, bool(stmt.get('multi')))
        store.check_writable(db, name, [id_key(d['_id']) for d in targets], txn)
        if not targets and stmt.get('upsert'):
            new = _upsert(store, db, name, filter_doc, stmt['u'], txn)
            state['upserted'].append({'index': index, '_id': new['_id']})
            state['n'] += 1
            return
        for old in targets:
            _, changed = _update_doc(store, db, name, old, stmt['u'], txn, stmt.get('arrayFilters'))
            state['modified'] += int(changed)
        state['n'] += len(targets)

    _run_statements(request, txn, state, statements, apply)
    reply = {'n': state['n'], 'nModified': state['modified']}
    if state['upserted']:
        reply['upserted'] = state['upserted']
    return _reply_with_errors(state, reply)


@command('delete')
def delete(server, request, txn, state):
    db, name = request.db, _collection_name(request, 'delete')
    statements = request.body.get('deletes')
    if not isinstance(statements, list):
        raise CommandError(14, "'deletes' must be an array", 'TypeMismatch')
    store = server.store
    state.setdefault('n', 0)

    def apply(index, stmt):
        if not isinstance(stmt, dict):
            raise CommandError(9, 'a delete statement must be a document', 'FailedToParse')
        targets = _targets(store, db, name, _doc_arg(stmt, 'q'), txn, stmt.get('limit', 0) == 0)
        keys = [id_key(d['_id']) for d in targets]
        store.check_writable(db, name, keys, txn)
        for key in keys:
            store.write(db, name, key, None, txn)
        state['n'] += len(keys)

    _run_statements(request, txn, state, statements, apply)
    return _reply_with_errors(state, {'n': state['n']})


@command('findAndModify', 'findandmodify')
def find_and_modify(server, request, txn, state):
    body = request.body
    db = request.db
    name = body.get('findAndModify', body.get('findandmodify'))
    if not isinstance(name, str) or not name:
        raise CommandError(73, 'collection name must be a non-empty string', 'InvalidNamespace')
    store = server.store
    filter_doc = _doc_arg(body, 'query')
    remove = bool(body.get('remove'))
    update_doc = body.get('update')
    if remove == (update_doc is not None):
        raise CommandError(9, 'findAndModify needs exactly one of remove and update', 'FailedToParse')
    projection = _doc_arg(body, 'fields', None) or None
    # The target is chosen here (filter + sort) and changed by _id: mongomock's own
    # find_one_and_update changed the wrong document when sort and projection were combined.
    targets = _targets(store, db, name, filter_doc, txn, False, _doc_arg(body, 'sort'))
    store.check_writable(db, name, [id_key(d['_id']) for d in targets], txn)
    last_error = {'n': 0, 'updatedExisting': False}
    value = None
    try:
        if targets:
            old = targets[0]
            last_error['n'] = 1
            if remove:
                store.write(db, name, id_key(old['_id']), None, txn)
                value = old
            else:
                new, _ = _update_doc(store, db, name, old, update_doc, txn)
                last_error['updatedExisting'] = True
                value = new if body.get('new') else old
        elif body.get('upsert') and not remove:
            new = _upsert(store, db, name, filter_doc, update_doc, txn)
            last_error['n'] = 1
            last_error['upserted'] = new['_id']
            value = new if body.get('new') else None
    except QueryError as err:
        raise CommandError(err.code, str(err)) from err
    if remove:
        del last_error['updatedExisting']
    return {'lastErrorObject': last_error,
            'value': engine.project(value, projection) if value is not None else None, 'ok': 1.0}


# ---------------------------------------------------------------------------- transactions


@command('commitTransaction')
def commit_transaction(server, request, txn, state):
    if request.db != 'admin':
        raise CommandError(13, 'commitTransaction may only be run against the admin database', 'Unauthorized')
    server.store.commit(txn)
    return {'ok': 1.0}


@command('abortTransaction')
def abort_transaction(server, request, txn, state):
    if txn.state == 'committed':
        raise CommandError(256, 'Transaction has been committed', 'TransactionCommitted')
    server.store.abort(txn)
    return {'ok': 1.0}


TXN_ONLY = {'commitTransaction', 'abortTransaction'}
# Commands that may run inside a transaction; others are refused there, like MongoDB does.
TXN_ALLOWED = {'find', 'getMore', 'killCursors', 'insert', 'update', 'delete', 'findAndModify',
               'findandmodify', 'aggregate', 'distinct', 'count', 'commitTransaction', 'abortTransaction'}
