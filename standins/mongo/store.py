"""In-memory databases with sessions and snapshot-isolated multi-document transactions.

Documents are never changed in place: a write replaces the stored dict. A snapshot is therefore a
shallow copy of a collection's id->document dict, and it is only taken when needed: just before
a committed write changes a collection that an open transaction has not copied yet, which is the
last moment at which the live dict still equals what that transaction saw when it started.

Conflict rules, like MongoDB's:
- A transaction writing a document that another open transaction has written, or that was
  committed after its snapshot, fails with WriteConflict (112, label TransientTransactionError)
  and is aborted; later commands of it get NoSuchTransaction (251).
- A write outside transactions to a document an open transaction has written waits until that
  transaction ends (the server parks the request), then runs again from its filter.

Every committed write is also added to the change log (changestreams.py), a transaction's when it
commits.

Everything runs on the server's one thread, so nothing here takes a lock.
"""

import time

from bson.binary import Binary
from bson.int64 import Int64
from bson.objectid import ObjectId

import wire

MISSING = object()

TRANSIENT = 'TransientTransactionError'


class CommandError(Exception):
    """A failed command: becomes {ok: 0, errmsg, code, codeName, errorLabels}."""

    def __init__(self, code, message, code_name='', labels=()):
        super().__init__(message)
        self.code = code
        self.code_name = code_name
        self.labels = list(labels)


class WriteConflict(CommandError):
    def __init__(self):
        super().__init__(112, 'WriteConflict error: this operation conflicted with another operation. '
                         'Please retry your operation or multi-document transaction.',
                         'WriteConflict', [TRANSIENT])


class Blocked(Exception):
    """A plain write must wait for txn to end."""

    def __init__(self, txn):
        super().__init__('blocked by a transaction')
        self.txn = txn


def id_key(value):
    """A hashable key equal for _id values MongoDB considers equal (1 == 1.0 == Int64(1))."""
    if isinstance(value, bool):
        return ('bool', value)
    if isinstance(value, (int, float)):
        return ('num', value)
    if isinstance(value, (str, ObjectId)):
        return (type(value).__name__, value)
    if isinstance(value, Binary):
        return ('bin', value.subtype, bytes(value))
    return ('other', repr(value))


class Collection:
    def __init__(self, name):
        self.name = name
        self.docs = {}  # id_key -> document, in insertion order
        self.indexes = [{'v': 2, 'key': {'_id': 1}, 'name': '_id_'}]

    def unique_indexes(self):
        return [ix for ix in self.indexes if ix.get('unique') and ix['name'] != '_id_']


class Transaction:
    def __init__(self, session_key, number):
        self.session_key = session_key
        self.number = number
        self.started = time.monotonic()
        self.state = 'open'  # open, committed, aborted
        self.snapshots = {}  # ns -> {id_key: doc} as of the start
        self.writes = {}  # ns -> {id_key: doc or None (deleted)}
        self.changes = []  # for the change log at commit, in the order written
        self.waiters = []  # callables run once the transaction ends


class SessionState:
    def __init__(self):
        self.txn_number = -1
        self.txn = None
        self.last_used = time.monotonic()


class Store:
    def __init__(self, txn_lifetime_seconds=60.0):
        self.dbs = {}  # name -> {collection name -> Collection}
        self.sessions = {}
        self.open_txns = []
        self.holds = {}  # (ns, id_key) -> Transaction
        self.txn_lifetime = txn_lifetime_seconds
        import changestreams  # here: it takes CommandError from this module
        self.changes = changestreams.ChangeLog()

    # ------------------------------------------------------------------ collections

    def collection(self, db, name, create=False):
        colls = self.dbs.get(db)
        if colls is None:
            if not create:
                return None
            colls = self.dbs[db] = {}
        coll = colls.get(name)
        if coll is None and create:
            coll = colls[name] = Collection(name)
        return coll

    def drop_collection(self, db, name):
        coll = self.collection(db, name)
        if coll is None:
            return False
        self._snapshot_for_open_txns(db + '.' + name, coll)
        del self.dbs[db][name]
        self.changes.publish([(db + '.' + name, 'drop', None, None, None)])
        return True

    def drop_database(self, db):
        for name in list(self.dbs.get(db, {})):
            self.drop_collection(db, name)
        if self.dbs.pop(db, None) is not None:
            self.changes.publish([(db + '.', 'dropDatabase', None, None, None)])

    # ------------------------------------------------------------------ sessions and transactions

    def session(self, lsid):
        if not isinstance(lsid, dict) or not isinstance(lsid.get('id'), (Binary, bytes)):
            raise CommandError(9, 'lsid must be a document with a binary id', 'FailedToParse')
        key = bytes(lsid['id'])
        state = self.sessions.get(key)
        if state is None:
            state = self.sessions[key] = SessionState()
        state.last_used = time.monotonic()
        return key, state

    def end_session(self, lsid):
        if isinstance(lsid, dict) and isinstance(lsid.get('id'), (Binary, bytes)):
            state = self.sessions.pop(bytes(lsid['id']), None)
            if state is not None and state.txn is not None and state.txn.state == 'open':
                self.abort(state.txn)

    def transaction_for(self, body):
        """The transaction a command runs in, None outside one; starts it on startTransaction."""
        if 'lsid' not in body or 'autocommit' not in body:
            return None  # no transaction (a retryable write carries txnNumber without autocommit)
        if body['autocommit'] is not False:
            raise CommandError(72, 'autocommit must be false', 'InvalidOptions')
        key, state = self.session(body['lsid'])
        number = body.get('txnNumber')
        if not isinstance(number, int):
            raise CommandError(9, 'txnNumber must be an integer', 'FailedToParse')
        if body.get('startTransaction'):
            if number < state.txn_number or (number == state.txn_number and state.txn is not None):
                raise CommandError(225, 'txnNumber %d is too old' % number, 'TransactionTooOld')
            if state.txn is not None and state.txn.state == 'open':
                self.abort(state.txn)
            state.txn_number = number
            state.txn = Transaction(key, number)
            self.open_txns.append(state.txn)
            return state.txn
        txn = state.txn
        if (txn is not None and number == state.txn_number and txn.state == 'aborted'
                and next(iter(body)) == 'abortTransaction'):
            return txn  # aborting twice (after a conflict aborted it here) quietly succeeds
        if txn is None or number != state.txn_number or txn.state == 'aborted':
            raise CommandError(251, 'Transaction %d has been aborted.' % number if txn is not None
                               and number == state.txn_number else 'no such transaction %d' % number,
                               'NoSuchTransaction', [TRANSIENT])
        return txn

    def commit(self, txn):
        if txn.state == 'committed':
            return  # a retried commit
        if txn.state != 'open':
            raise CommandError(251, 'Transaction has been aborted.', 'NoSuchTransaction', [TRANSIENT])
        self._check_unique_on_commit(txn)
        self._finish(txn, 'committed')
        for ns, writes in txn.writes.items():
            db, _, name = ns.partition('.')
            coll = self.collection(db, name, create=True)
            for key, doc in writes.items():
                self._apply(ns, coll, key, doc)
        self.changes.publish(txn.changes, (txn.session_key, txn.number))
        self._wake(txn)

    def abort(self, txn):
        if txn.state != 'open':
            return
        self._finish(txn, 'aborted')
        self._wake(txn)

    def _finish(self, txn, state):
        txn.state = state
        if txn in self.open_txns:
            self.open_txns.remove(txn)
        for ns, writes in txn.writes.items():
            for key in writes:
                if self.holds.get((ns, key)) is txn:
                    del self.holds[(ns, key)]

    def _wake(self, txn):
        waiters, txn.waiters = txn.waiters, []
        for waiter in waiters:
            waiter()

    SESSION_IDLE_SECONDS = 30 * 60  # logicalSessionTimeoutMinutes

    def expire(self, now=None):
        """Aborts transactions open longer than the lifetime limit and forgets idle sessions
        (their client may be gone)."""
        now = time.monotonic() if now is None else now
        for txn in list(self.open_txns):
            if now - txn.started > self.txn_lifetime:
                self.abort(txn)
        for key, state in list(self.sessions.items()):
            if now - state.last_used > self.SESSION_IDLE_SECONDS:
                if state.txn is not None:
                    self.abort(state.txn)
                del self.sessions[key]

    # ------------------------------------------------------------------ reading

    def visible_docs(self, db, name, txn):
        """The documents of a collection as the caller sees them, in natural order."""
        ns = db + '.' + name
        coll = self.collection(db, name)
        if txn is None:
            return list(coll.docs.values()) if coll else []
        base = txn.snapshots.get(ns)
        if base is None:
            base = coll.docs if coll else {}
        writes = txn.writes.get(ns)
        if not writes:
            return list(base.values())
        merged = dict(base)
        for key, doc in writes.items():
            if doc is None:
                merged.pop(key, None)
            else:
                merged[key] = doc
        return list(merged.values())

    def visible_doc(self, db, name, key, txn):
        ns = db + '.' + name
        if txn is not None:
            writes = txn.writes.get(ns, {})
            if key in writes:
                return writes[key]
            snap = txn.snapshots.get(ns)
            if snap is not None:
                return snap.get(key)
        coll = self.collection(db, name)
        return coll.docs.get(key) if coll else None

    # ------------------------------------------------------------------ writing

    def check_writable(self, db, name, keys, txn):
        """Raises Blocked or WriteConflict (after aborting txn) before anything is written."""
        ns = db + '.' + name
        coll = self.collection(db, name)
        for key in keys:
            holder = self.holds.get((ns, key))
            if txn is None:
                if holder is not None:
                    raise Blocked(holder)
                continue
            if holder is not None and holder is not txn:
                self.abort(txn)
                raise WriteConflict()
            snap = txn.snapshots.get(ns)
            if snap is not None:
                live = coll.docs.get(key, MISSING) if coll else MISSING
                if live is not snap.get(key, MISSING):
                    self.abort(txn)
                    raise WriteConflict()

    def write(self, db, name, key, doc, txn, replace=False):
        """Stores doc (None deletes) under key; check_writable must have passed. `replace`: doc
        replaces the whole document (a change stream tells that from an update)."""
        ns = db + '.' + name
        before = self.visible_doc(db, name, key, txn)
        change = None
        if before is not None or doc is not None:
            kind = 'insert' if before is None else 'delete' if doc is None else 'replace' if replace else 'update'
            change = (ns, kind, (doc if doc is not None else before)['_id'], before, doc)
        if txn is not None:
            txn.writes.setdefault(ns, {})[key] = doc
            self.holds[(ns, key)] = txn
            if change is not None:
                txn.changes.append(change)
            return
        self._apply(ns, self.collection(db, name, create=True), key, doc)
        if change is not None:
            self.changes.publish([change])

    def committed_doc(self, db, name, doc_id):
        """The committed document with _id doc_id, None when there is none."""
        coll = self.collection(db, name)
        return coll.docs.get(id_key(doc_id)) if coll else None

    def _apply(self, ns, coll, key, doc):
        self._snapshot_for_open_txns(ns, coll)
        if doc is None:
            coll.docs.pop(key, None)
        else:
            coll.docs[key] = doc

    def _snapshot_for_open_txns(self, ns, coll):
        shared = None
        for txn in self.open_txns:
            if ns not in txn.snapshots:
                if shared is None:
                    shared = dict(coll.docs)
                txn.snapshots[ns] = shared

    def check_unique(self, db, name, doc, txn, ignore_key=None):
        """Raises CommandError 11000 when doc repeats a unique index key of another document."""
        coll = self.collection(db, name)
        if coll is None:
            return
        for index in coll.unique_indexes():
            fields = list(index['key'])
            values = [doc.get(f) for f in fields]
            for other in self.visible_docs(db, name, txn):
                other_key = id_key(other['_id'])
                if other_key != ignore_key and [other.get(f) for f in fields] == values:
                    raise CommandError(11000, 'E11000 duplicate key error collection: %s.%s index: %s '
                                       'dup key: %s' % (db, name, index['name'], dict(zip(fields, values))),
                                       'DuplicateKey')

    def _check_unique_on_commit(self, txn):
        for ns, writes in txn.writes.items():
            db, _, name = ns.partition('.')
            coll = self.collection(db, name)
            if coll is None or not coll.unique_indexes():
                continue
            for key, doc in writes.items():
                if doc is not None:
                    try:
                        self.check_unique(db, name, doc, None, ignore_key=key)
                    except CommandError:
                        self.abort(txn)
                        raise


class CursorRegistry:
    """Materialised results served batch by batch (mongomock has no server-side cursors), and the
    open change streams (changestreams.ChangeStream)."""

    MAX_BATCH_BYTES = 8 * 1024 * 1024
    IDLE_SECONDS = 10 * 60  # MongoDB's cursorTimeoutMillis

    def __init__(self):
        self.cursors = {}  # id -> (ns, remaining documents, last use)
        self.streams = {}  # id -> ChangeStream
        self._next = 1000

    def expire(self, now=None):
        now = time.monotonic() if now is None else now
        for cursor_id, (_, _, last_use) in list(self.cursors.items()):
            if now - last_use > self.IDLE_SECONDS:
                del self.cursors[cursor_id]
        for cursor_id, stream in list(self.streams.items()):
            if now - stream.last_use > self.IDLE_SECONDS:
                del self.streams[cursor_id]

    def open_stream(self, stream):
        self._next += 1
        self.streams[self._next] = stream
        return self._next

    def first_batch(self, ns, docs, batch_size, single_batch=False):
        batch, rest = self._split(docs, batch_size if batch_size else 101)
        cursor_id = 0
        if rest and not single_batch:
            self._next += 1
            cursor_id = self._next
            self.cursors[cursor_id] = (ns, rest, time.monotonic())
        return {'cursor': {'firstBatch': batch, 'id': Int64(cursor_id), 'ns': ns}, 'ok': 1.0}

    def next_batch(self, cursor_id, ns, batch_size):
        entry = self.cursors.pop(cursor_id, None)
        if entry is None:
            raise CommandError(43, 'cursor id %d not found' % cursor_id, 'CursorNotFound')
        cursor_ns, docs, _ = entry
        batch, rest = self._split(docs, batch_size)
        if rest:
            self.cursors[cursor_id] = (cursor_ns, rest, time.monotonic())
        return {'cursor': {'nextBatch': batch, 'id': Int64(cursor_id if rest else 0), 'ns': cursor_ns},
                'ok': 1.0}

    def kill(self, ids):
        killed, missing = [], []
        for cursor_id in ids:
            found = self.cursors.pop(cursor_id, None) is not None or self.streams.pop(cursor_id, None) is not None
            (killed if found else missing).append(Int64(cursor_id))
        return killed, missing

    def _split(self, docs, batch_size):
        limit = batch_size if batch_size and batch_size > 0 else len(docs)
        batch, size = [], 0
        for doc in docs[:limit]:
            size += wire.encoded_size(doc)
            if batch and size > self.MAX_BATCH_BYTES:
                break
            batch.append(doc)
        return batch, docs[len(batch):]

