"""Change streams, served as the primary of a replica set serves them to a driver.

Every committed write becomes an entry of a bounded log (the stand-in's oplog): an insert, update,
replace or delete of one document, or the drop of a collection or database. A transaction's
entries are added when it commits, all with the commit's cluster time; an aborted transaction adds
none. A change stream is a cursor over that log:

    {aggregate: "coll" | 1, pipeline: [{$changeStream: {fullDocument: "updateLookup",
                                                        resumeAfter | startAfter: <token>,
                                                        startAtOperationTime: <Timestamp>,
                                                        allChangesForCluster: true}},
                                        {$match: ...}, {$project: ...}, ...],
     cursor: {batchSize: n}}
    {getMore: <id>, collection: "coll", maxTimeMS: <how long to wait for a change>}

Each event carries _id (its resume token), operationType, clusterTime, ns, documentKey,
fullDocument (insert and replace; update with "updateLookup": the document as it is now, null
when it is gone), updateDescription (update: the top-level fields set and removed) and, inside a
transaction, lsid and txnNumber. Dropping a watched collection (or its database) ends the stream
with a "drop" event and an "invalidate" event, after which the cursor is closed. Every batch
carries a postBatchResumeToken: the position up to which the log was read, filtered events
included.

A getMore that finds nothing waits (the server parks it and serves other connections meanwhile)
until a matching change is committed or its maxTimeMS (default 1 s) has passed, then answers an
empty batch. Tokens are opaque to clients; resuming from one that is older than the kept history,
or from another run of the stand-in, fails with ChangeStreamHistoryLost (286), from one that is not
a token with InvalidResumeToken (260).

Simplifications: updateDescription lists whole top-level fields (MongoDB may name dotted paths),
events are not split at 16 MiB, and no pre- or post-images are stored.
"""

import collections
import itertools
import random
import time

from bson.binary import Binary
from bson.int64 import Int64
from bson.timestamp import Timestamp

import engine
from store import CommandError

HISTORY = 10000  # entries kept for resuming
DEFAULT_AWAIT_SECONDS = 1.0  # MongoDB's wait of a getMore on a change stream without maxTimeMS

# The stages MongoDB accepts after $changeStream: each turns one event into at most one.
ALLOWED_STAGES = {'$match', '$project', '$addFields', '$set', '$unset', '$replaceRoot', '$replaceWith',
                  '$redact'}
OPTIONS = {'fullDocument', 'resumeAfter', 'startAfter', 'startAtOperationTime', 'allChangesForCluster'}
DOCUMENT_KINDS = ('insert', 'update', 'replace', 'delete')


class AwaitData(Exception):
    """A getMore found nothing yet: the server parks it until a change or `deadline`."""

    def __init__(self, deadline):
        super().__init__('waiting for changes')
        self.deadline = deadline


class Entry:
    __slots__ = ('seq', 'time', 'ns', 'kind', 'doc_id', 'before', 'after', 'txn')

    def __init__(self, seq, cluster_time, change, txn):
        self.seq = seq
        self.time = cluster_time
        self.ns, self.kind, self.doc_id, self.before, self.after = change
        self.txn = txn  # (session key, txnNumber) or None


class ChangeLog:
    """The log every committed write lands in, and the change streams waiting for it."""

    def __init__(self, history=HISTORY):
        self.instance = '%08X' % random.getrandbits(32)  # tokens of another run are refused
        self.history = history
        self.entries = collections.deque()
        self.seq = 0
        self._time = (0, 0)
        self._waiters = {}
        self._waiter_keys = itertools.count()
        self.lost_before = {}  # appName -> the first position its clients may still resume from

    # ------------------------------------------------------------------ writing

    def publish(self, changes, txn=None):
        """Adds changes [(ns, kind, _id, before, after)], committed together, and wakes waiters."""
        if not changes:
            return
        cluster_time = self._tick()
        for change in changes:
            self.seq += 1
            self.entries.append(Entry(self.seq, cluster_time, change, txn))
        while len(self.entries) > self.history:
            self.entries.popleft()
        self.wake()

    def _tick(self):
        seconds = int(time.time())
        self._time = (seconds, self._time[1] + 1) if seconds <= self._time[0] else (seconds, 1)
        return Timestamp(*self._time)

    def operation_time(self):
        """The cluster time of the latest change (or now, before any)."""
        if self.entries:
            return self.entries[-1].time
        return Timestamp(max(int(time.time()), self._time[0]), max(self._time[1], 1))

    # ------------------------------------------------------------------ waiting

    def wait(self, callback):
        """Calls callback once at the next publish (or wake); the key cancels it."""
        key = next(self._waiter_keys)
        self._waiters[key] = callback
        return key

    def cancel(self, key):
        self._waiters.pop(key, None)

    def wake(self):
        waiters, self._waiters = self._waiters, {}
        for callback in waiters.values():
            callback()

    # ------------------------------------------------------------------ positions

    def token(self, seq, invalidate=False):
        return {'_data': '%s%016X%02X' % (self.instance, seq, 1 if invalidate else 0)}

    def parse_token(self, token, app_name=None):
        """(seq, invalidate) of a token this run of the stand-in made, that a client named
        app_name may still resume from."""
        data = token.get('_data') if isinstance(token, dict) else None
        if not isinstance(data, str) or len(data) != 26:
            raise CommandError(260, 'invalid resume token: %r' % (token,), 'InvalidResumeToken')
        try:
            seq, flag = int(data[8:24], 16), int(data[24:], 16)
        except ValueError:
            raise CommandError(260, 'invalid resume token: %r' % (token,), 'InvalidResumeToken') from None
        if data[:8] != self.instance or seq > self.seq or seq < self.lost_before.get(app_name, 0):
            raise CommandError(286, 'Resume of change stream was not possible, as the resume point may no longer '
                               'be in the oplog.', 'ChangeStreamHistoryLost')
        self._check_history(seq)
        return seq, bool(flag)

    def position_at(self, cluster_time):
        """The position before the first change at or after cluster_time."""
        if not isinstance(cluster_time, Timestamp):
            raise CommandError(14, 'startAtOperationTime must be a timestamp', 'TypeMismatch')
        position = self.seq
        for entry in reversed(self.entries):
            if entry.time < cluster_time:
                break
            position = entry.seq - 1
        self._check_history(position)
        return position

    def forget(self, app_name=None):
        """As a rolled-over oplog: no stream of the clients named app_name resumes from a token
        given out before now. Without a name the history itself goes, for every client."""
        if app_name is None:
            self.entries.clear()
            self.seq += 1
            return
        # A no-op entry (a real oplog has them too) keeps positions contiguous and tells the
        # tokens before it from those after.
        self.publish([('', 'noop', None, None, None)])
        self.lost_before[app_name] = self.seq

    def _check_history(self, seq):
        first = self.entries[0].seq if self.entries else self.seq + 1
        if seq < first - 1:
            raise CommandError(286, 'Resume of change stream was not possible, as the resume point may no longer '
                               'be in the oplog.', 'ChangeStreamHistoryLost')

    def after(self, seq):
        """The entries after position seq, oldest first."""
        if not self.entries or seq >= self.seq:
            return []
        start = max(0, seq + 1 - self.entries[0].seq)
        return itertools.islice(self.entries, start, None)


class ChangeStream:
    """One change stream cursor: its place in the log and what it lets through."""

    def __init__(self, log, db, coll, stages, full_document, position, ns):
        self.log = log
        self.db = db  # None: every database (allChangesForCluster)
        self.coll = coll  # None: every collection of db
        self.stages = stages
        self.full_document = full_document
        self.position = position
        self.ns = ns
        self.closed = False  # invalidated: the cursor ends with this batch
        self.last_use = time.monotonic()

    def batch(self, store, limit):
        """The next events (at most limit, 0: any number) from where the cursor stands."""
        events = []
        for entry in self.log.after(self.position):
            if self.closed or (limit and len(events) >= limit):
                break
            self.position = entry.seq
            if entry.kind == 'noop' or not self._watches(entry):
                continue
            event = self._passed(self._event(entry, store))
            if event is not None:
                events.append(event)
            if self._invalidated_by(entry):
                self.closed = True
                events.append(self._invalidate(entry))
        self.last_use = time.monotonic()
        return events

    def post_batch_token(self):
        return self.log.token(self.position, invalidate=self.closed)

    def _watches(self, entry):
        if self.db is None:
            return True
        db, _, coll = entry.ns.partition('.')
        return db == self.db and (self.coll is None or coll == self.coll)

    def _invalidated_by(self, entry):
        if self.db is None:
            return False
        if self.coll is None:
            return entry.kind == 'dropDatabase'
        return entry.kind == 'drop'

    def _event(self, entry, store):
        db, _, coll = entry.ns.partition('.')
        event = {'_id': self.log.token(entry.seq), 'operationType': entry.kind, 'clusterTime': entry.time}
        if entry.kind in ('insert', 'replace'):
            event['fullDocument'] = entry.after
        elif entry.kind == 'update' and self.full_document == 'updateLookup':
            event['fullDocument'] = store.committed_doc(db, coll, entry.doc_id)
        event['ns'] = {'db': db, 'coll': coll} if coll else {'db': db}
        if entry.kind in DOCUMENT_KINDS:
            event['documentKey'] = {'_id': entry.doc_id}
        if entry.kind == 'update':
            event['updateDescription'] = update_description(entry.before, entry.after)
        if entry.txn is not None:
            event['lsid'] = {'id': Binary(entry.txn[0], 4)}
            event['txnNumber'] = Int64(entry.txn[1])
        return event

    def _invalidate(self, entry):
        return {'_id': self.log.token(entry.seq, invalidate=True), 'operationType': 'invalidate',
                'clusterTime': entry.time}

    def _passed(self, event):
        """The event after the cursor's stages, or None when a stage drops it."""
        token = event['_id']
        for stage in self.stages:
            name, arg = next(iter(stage.items()))
            if name == '$match':
                if not engine.matches(arg, event):
                    return None
                continue
            results = engine.run_pipeline([event], [stage])
            if not results:
                return None
            event = results[0]
        if event.get('_id') != token:
            raise CommandError(280, 'Encountered an event whose _id field, which contains the resume token, was '
                               'modified by the pipeline.', 'ChangeStreamFatalError')
        return event


def update_description(before, after):
    before = before or {}
    updated = {k: v for k, v in after.items() if k not in before or before[k] != v or type(before[k]) is not type(v)}
    removed = [k for k in before if k not in after]
    return {'updatedFields': updated, 'removedFields': removed, 'truncatedArrays': []}


def is_change_stream(pipeline):
    return (isinstance(pipeline, list) and bool(pipeline) and isinstance(pipeline[0], dict)
            and '$changeStream' in pipeline[0])


def open_stream(store, db, target, pipeline, app_name=None):
    """The ChangeStream an aggregate with a leading $changeStream asks for (not yet registered),
    for a client named app_name."""
    opts = pipeline[0]['$changeStream']
    if len(pipeline[0]) != 1 or not isinstance(opts, dict):
        raise CommandError(40323, 'a pipeline stage must be a document with one field', 'Location40323')
    unknown = sorted(set(opts) - OPTIONS)
    if unknown:
        raise CommandError(40415, "BSON field '$changeStream.%s' is an unknown field." % unknown[0], 'Location40415')
    stages = pipeline[1:]
    for stage in stages:
        if not isinstance(stage, dict) or len(stage) != 1:
            raise CommandError(40323, 'a pipeline stage must be a document with one field', 'Location40323')
        name = next(iter(stage))
        if name not in ALLOWED_STAGES:
            raise CommandError(280, '%s is not permitted in a $changeStream pipeline' % name, 'ChangeStreamFatalError')
    full_document = opts.get('fullDocument', 'default')
    if full_document not in ('default', 'updateLookup'):
        raise CommandError(2, "unsupported fullDocument %r (only 'default' and 'updateLookup')" % (full_document,),
                           'BadValue')
    starts = [k for k in ('resumeAfter', 'startAfter', 'startAtOperationTime') if k in opts]
    if len(starts) > 1:
        raise CommandError(40674, 'Only one type of resume option is allowed, but multiple were found.',
                           'Location40674')
    log = store.changes
    if opts.get('allChangesForCluster'):
        if db != 'admin' or target != 1:
            raise CommandError(73, 'allChangesForCluster is only allowed on the admin database', 'InvalidNamespace')
        watch_db, coll, ns = None, None, 'admin.$cmd.aggregate'
    elif target == 1:
        if db == 'admin':
            raise CommandError(73, '$changeStream may not be opened on the internal admin database',
                               'InvalidNamespace')
        watch_db, coll, ns = db, None, db + '.$cmd.aggregate'
    elif isinstance(target, str) and target:
        watch_db, coll, ns = db, target, db + '.' + target
    else:
        raise CommandError(73, 'collection name must be a non-empty string', 'InvalidNamespace')
    position = log.seq
    if 'resumeAfter' in opts or 'startAfter' in opts:
        seq, invalidate = log.parse_token(opts.get('resumeAfter', opts.get('startAfter')), app_name)
        if invalidate and 'resumeAfter' in opts:
            raise CommandError(260, 'cannot resume stream; the resume token was an invalidate event, use '
                               'startAfter instead', 'InvalidResumeToken')
        position = seq
    elif 'startAtOperationTime' in opts:
        position = log.position_at(opts['startAtOperationTime'])
    return ChangeStream(log, watch_db, coll, stages, full_document, position, ns)
