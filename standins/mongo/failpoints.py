"""MongoDB's failCommand fail point, for tests that need a slow or failing command.

    {configureFailPoint: "failCommand",
     mode: {times: 1} | "alwaysOn" | "off" | {skip: n} | {activationProbability: p},
     data: {failCommands: ["find"], blockConnection: true, blockTimeMS: 200,
            errorCode: 112, errorLabels: [...], closeConnection: false,
            writeConcernError: {...}, appName: "only-this-client", seed: 7}}

The answer's "count" tells how many commands the previous setting failed or delayed, as
MongoDB's does. The server is shared by every test of a run: tests should set data.appName to their client's
appName so that the fail point never catches another test's command.

{activationProbability: p} (0 <= p <= 1) fails each matching command with probability p and
stays on until it is turned off. data.seed is this stand-in's own addition: with it the draws
repeat from run to run (for the same sequence of matching commands); without it they are seeded
from the system.

A command that the fail point fails with an errorCode inside a transaction ends that
transaction, as a failed statement does on MongoDB: nothing it wrote is ever committed, its
documents are free at once, and a driver retrying on TransientTransactionError starts afresh.
The exception is an error labelled UnknownTransactionCommitResult on commitTransaction: the
driver retries that commit, so the transaction stays open for it.

The stand-in's own fail point for change streams cuts them or makes them fail:

    {configureFailPoint: "changeStreamFault", mode: <as failCommand's>,
     data: {appName: "only-this-client", closeConnection: true | errorCode: 6,
            errorLabels: ["ResumableChangeStreamError"], forgetHistory: true}}

It applies to the aggregate that opens a change stream and to every getMore on one, of clients
with that appName (of every client without one), and reaches at once the getMores that wait now.
A driver resumes a stream by itself after a closed connection, or an error labelled
ResumableChangeStreamError, when its next aggregate goes through. There is one setting per
appName, so that tests sharing a server do not undo each other's; "off" with data.appName ends
that one. forgetHistory (also with "off") ends the change history of those clients at once, as a
rolled-over oplog does: none of their streams resumes from a token given out before
(ChangeStreamHistoryLost); without an appName the history itself is dropped, for every client.
"""

import random

from store import CommandError

UNKNOWN_COMMIT_RESULT = 'UnknownTransactionCommitResult'
CHANGE_STREAM_FAULT = 'changeStreamFault'


class Fault(Exception):
    """A command that a fail point fails: closes the connection or answers data's error."""

    def __init__(self, data):
        super().__init__('fail point')
        self.data = data


class FailCommand:
    def __init__(self, mode, data):
        self.data = data
        self.remaining = None  # None: unlimited
        self.skip = 0
        self.probability = None  # None: every matching command (after skip) fails
        self.rng = None
        if mode == 'alwaysOn':
            pass
        elif isinstance(mode, dict) and isinstance(mode.get('times'), int):
            self.remaining = mode['times']
        elif isinstance(mode, dict) and isinstance(mode.get('skip'), int):
            self.skip = mode['skip']
        elif isinstance(mode, dict) and 'activationProbability' in mode:
            p = mode['activationProbability']
            if isinstance(p, bool) or not isinstance(p, (int, float)) or not 0 <= p <= 1:
                raise CommandError(2, 'activationProbability must be a number between 0 and 1, not %r'
                                   % (p,), 'BadValue')
            seed = data.get('seed') if isinstance(data, dict) else None
            if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int)):
                raise CommandError(2, 'data.seed must be an integer, not %r' % (seed,), 'BadValue')
            self.probability = float(p)
            self.rng = random.Random(seed)
        else:
            raise CommandError(2, 'unsupported fail point mode %r' % (mode,), 'BadValue')

    def matches(self, command_name, app_name):
        if command_name not in self.data.get('failCommands', []):
            return False
        wanted_app = self.data.get('appName')
        return wanted_app is None or wanted_app == app_name

    def consume(self):
        """True when this command is to fail; counts the use."""
        if self.skip > 0:
            self.skip -= 1
            return False
        if self.probability is not None:
            return self.rng.random() < self.probability
        if self.remaining is not None:
            if self.remaining <= 0:
                return False
            self.remaining -= 1
        return True

    def exhausted(self):
        return self.remaining is not None and self.remaining <= 0


class FailPoints:
    def __init__(self):
        self.fail_command = None
        self.fired = 0  # commands failed or delayed since the last configuration
        self.change_streams = {}  # appName (None: every client) -> FailCommand
        self.change_streams_fired = {}  # appName -> uses since its last configuration

    def configure(self, body):
        """Sets the fail point; answers how often the previous setting fired (MongoDB's count)."""
        name = body.get('configureFailPoint')
        if name == CHANGE_STREAM_FAULT:
            return self._configure_change_streams(body)
        if name != 'failCommand':
            raise CommandError(2, 'unknown fail point %r (failCommand, %s)' % (name, CHANGE_STREAM_FAULT),
                               'BadValue')
        mode = body.get('mode')
        point = None
        if mode != 'off':
            data = body.get('data') or {}
            if not isinstance(data, dict) or not isinstance(data.get('failCommands'), list):
                raise CommandError(2, 'failCommand needs data.failCommands', 'BadValue')
            point = FailCommand(mode, data)
        fired, self.fired = self.fired, 0
        self.fail_command = point
        return fired

    def _configure_change_streams(self, body):
        data = body.get('data') or {}
        if not isinstance(data, dict):
            raise CommandError(2, 'data must be a document', 'BadValue')
        app = data.get('appName')
        mode = body.get('mode')
        point = None
        if mode != 'off':
            code = data.get('errorCode')
            if not data.get('closeConnection') and (isinstance(code, bool) or not isinstance(code, int)):
                raise CommandError(2, '%s needs data.closeConnection or data.errorCode' % CHANGE_STREAM_FAULT,
                                   'BadValue')
            point = FailCommand(mode, data)
        fired = self.change_streams_fired.pop(app, 0)
        self.change_streams.pop(app, None)
        if point is not None:
            self.change_streams[app] = point
        return fired

    @staticmethod
    def forgets_history(body):
        data = body.get('data')
        return body.get('configureFailPoint') == CHANGE_STREAM_FAULT and isinstance(data, dict) and \
            bool(data.get('forgetHistory'))

    def check_change_stream(self, app_name):
        """Raises Fault when the change stream fault applies to this command of app_name's client."""
        app = app_name if app_name in self.change_streams else None
        point = self.change_streams.get(app)
        if point is None or not point.consume():
            return
        self.change_streams_fired[app] = self.change_streams_fired.get(app, 0) + 1
        if point.exhausted():
            del self.change_streams[app]
        raise Fault(point.data)

    def take(self, command_name, app_name):
        """The fail point's data when it applies to this command, else None."""
        point = self.fail_command
        if point is None or command_name in ('configureFailPoint', 'hello', 'isMaster', 'ismaster'):
            return None
        if not point.matches(command_name, app_name) or not point.consume():
            return None
        self.fired += 1
        if point.exhausted():
            self.fail_command = None
        return point.data


def error_reply(data):
    reply = {'ok': 0.0, 'errmsg': "Failing command via 'failCommand' failpoint", 'code': data['errorCode']}
    if data.get('errorLabels'):
        reply['errorLabels'] = list(data['errorLabels'])
    return reply


def end_failed_transaction(store, body, data):
    """Aborts the transaction that a command failed by the fail point (with data) ran in."""
    if not isinstance(body, dict) or 'lsid' not in body or body.get('autocommit') is not False:
        return  # not in a transaction
    labels = data.get('errorLabels') or []
    if next(iter(body), None) == 'commitTransaction' and UNKNOWN_COMMIT_RESULT in labels:
        return
    try:
        _, state = store.session(body['lsid'])
    except CommandError:
        return
    number = body.get('txnNumber')
    # The first statement of a transaction fails before the transaction exists: nothing to end.
    if state.txn is not None and isinstance(number, int) and number == state.txn_number:
        store.abort(state.txn)
