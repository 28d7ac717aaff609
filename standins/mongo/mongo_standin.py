#!/usr/bin/python3
"""A MongoDB stand-in for tests and the local run: in-memory, speaks the wire protocol.

It answers as the primary of a one-member replica set, so libmongoc accepts it for sessions and
multi-document transactions. Run it with Debian's own interpreter (python3-mongomock is only
visible there):

    /usr/bin/python3 standins/mongo/mongo_standin.py --port 0 --port-file /tmp/mongo.port

With --port 0 it picks a free port; --port-file receives the port once it listens, and stdout
gets "mongo stand-in listening on HOST:PORT". SIGTERM or SIGINT stop it. Data lives only in
memory and is gone when it stops.

One thread serves every connection from a selector loop, so commands never run concurrently and
the store needs no locks. A write that must wait for another client's transaction is parked, and
the loop goes on serving other connections (the transaction's own commands among them); so is a
change stream's getMore that waits for a change (changestreams.py).
"""

import argparse
import collections
import heapq
import itertools
import os
import selectors
import signal
import socket
import sys
import time
import traceback

# Keep the source tree free of __pycache__ folders.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import changestreams  # noqa: E402
import commands  # noqa: E402
import failpoints  # noqa: E402
import wire  # noqa: E402
from engine import QueryError  # noqa: E402
from store import Blocked, CommandError, CursorRegistry, Store  # noqa: E402


class Connection:
    def __init__(self, sock, connection_id, peer):
        self.sock = sock
        self.id = connection_id
        self.peer = peer
        self.inbuf = bytearray()
        self.outbuf = bytearray()
        self.parked = False  # a request waits (transaction, fail point); later requests wait behind it
        self.closed = False
        self.app_name = None  # from the handshake, for fail points limited to one client


class Server:
    def __init__(self, host, port, replica_set, txn_lifetime, verbose=False):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(128)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.advertised_host = '127.0.0.1' if host in ('', '0.0.0.0') else host
        self.replica_set = replica_set
        self.verbose = verbose
        self.store = Store(txn_lifetime)
        self.cursors = CursorRegistry()
        self.connections = {}
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ, None)
        self.ready = collections.deque()  # parked requests whose transaction has ended
        self.timers = []  # heap of (due, seq, callback)
        self._timer_seq = itertools.count()
        self.failpoints = failpoints.FailPoints()
        self.stream_waits = {}  # change-log waiter key -> (connection, wake function)
        self.next_connection_id = 0
        self.stopping = False
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self.selector.register(self._wake_r, selectors.EVENT_READ, 'wake')

    # ------------------------------------------------------------------ loop

    def install_signal_handlers(self):
        def stop(signum, frame):
            self.stopping = True
        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        signal.set_wakeup_fd(self._wake_w.fileno())

    def serve(self):
        last_expiry = time.monotonic()
        while not self.stopping:
            timeout = 1.0
            if self.timers:
                timeout = max(0.0, min(timeout, self.timers[0][0] - time.monotonic()))
            for key, mask in self.selector.select(timeout=timeout):
                if key.data is None:
                    self._accept()
                elif key.data == 'wake':
                    self._drain_wakeups()
                else:
                    conn = key.data
                    if mask & selectors.EVENT_READ:
                        self._read(conn)
                    if mask & selectors.EVENT_WRITE and not conn.closed:
                        self._flush(conn)
                self._run_ready()
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                heapq.heappop(self.timers)[2]()
                self._run_ready()
            if now - last_expiry >= 1.0:
                last_expiry = now
                self.store.expire(now)
                self.cursors.expire(now)
                self._run_ready()
        self.close()

    def close(self):
        for conn in list(self.connections.values()):
            self._close(conn)
        self.selector.close()
        self.listener.close()

    def _drain_wakeups(self):
        try:
            while self._wake_r.recv(512):
                pass
        except (BlockingIOError, InterruptedError):
            pass

    def _accept(self):
        while True:
            try:
                sock, peer = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.next_connection_id += 1
            conn = Connection(sock, self.next_connection_id, '%s:%d' % peer[:2])
            self.connections[sock.fileno()] = conn
            self.selector.register(sock, selectors.EVENT_READ, conn)

    def _read(self, conn):
        try:
            data = conn.sock.recv(1 << 20)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b''
        if not data:
            self._close(conn)
            return
        conn.inbuf += data
        self._process(conn)

    def _process(self, conn):
        while not conn.parked and not conn.closed:
            try:
                length = wire.frame_length(conn.inbuf)
            except wire.ProtocolError as err:
                self._log('closing connection %d: %s' % (conn.id, err))
                self._close(conn)
                return
            if length is None or len(conn.inbuf) < length:
                return
            message = bytes(conn.inbuf[:length])
            del conn.inbuf[:length]
            self._handle_message(conn, message)

    def _handle_message(self, conn, message):
        try:
            request = wire.parse(message)
        except wire.ProtocolError as err:
            self._log('bad message on connection %d: %s' % (conn.id, err))
            self._send(conn, wire.encode_error_for(wire.peek_request_id(message), _error_reply(
                CommandError(22, 'bad message: %s' % err, 'InvalidBSON'))))
            return
        except Exception as err:  # never let one message take the server down
            self._send(conn, wire.encode_error_for(wire.peek_request_id(message), _error_reply(
                CommandError(1, 'bad message: %s' % err, 'InternalError'))))
            return
        request.connection_id = conn.id
        request.peer = conn.peer
        request.app_name = conn.app_name
        body = request.body
        name = next(iter(body), None)
        if name in ('hello', 'isMaster', 'ismaster') and isinstance(body.get('client'), dict):
            app = body['client'].get('application')
            conn.app_name = app.get('name') if isinstance(app, dict) else None
        fail = self.failpoints.take(name, conn.app_name)
        if fail is None:
            self._dispatch(conn, request, {})
            return
        if fail.get('closeConnection'):
            self._close(conn)
            return
        if fail.get('blockConnection') and fail.get('blockTimeMS', 0) > 0:
            conn.parked = True
            self._after(fail['blockTimeMS'] / 1000.0,
                        lambda: self.ready.append((conn, request, {'failpoint': fail})))
            return
        self._dispatch(conn, request, {'failpoint': fail})

    def _after(self, seconds, callback):
        heapq.heappush(self.timers, (time.monotonic() + seconds, next(self._timer_seq), callback))

    # ------------------------------------------------------------------ commands

    def _dispatch(self, conn, request, state):
        body = request.body
        name = next(iter(body), None) if isinstance(body, dict) else None
        txn = None
        fail = state.pop('failpoint', None)
        if fail is not None and 'errorCode' in fail:
            failpoints.end_failed_transaction(self.store, body, fail)
            if not request.more_to_come:
                self._send(conn, wire.encode_reply(request, failpoints.error_reply(fail)))
            return
        try:
            handler = commands.HANDLERS.get(name)
            if handler is None:
                raise CommandError(59, "no such command: '%s'" % name, 'CommandNotFound')
            txn = self.store.transaction_for(body)
            if txn is None and name in commands.TXN_ONLY:
                raise CommandError(50768, '%s must be run with autocommit: false' % name, 'NoSuchTransaction')
            if txn is not None and name not in commands.TXN_ALLOWED:
                raise CommandError(263, 'Cannot run %s in a multi-document transaction.' % name,
                                   'OperationNotSupportedInTransaction')
            reply = handler(self, request, txn, state)
            if fail is not None and isinstance(fail.get('writeConcernError'), dict):
                reply['writeConcernError'] = fail['writeConcernError']
        except Blocked as blocked:
            conn.parked = True
            blocked.txn.waiters.append(lambda: self.ready.append((conn, request, state)))
            return
        except changestreams.AwaitData as wait:
            self._park_until_change(conn, request, state, wait.deadline)
            return
        except failpoints.Fault as fault:
            if fault.data.get('closeConnection'):
                self._close(conn)
                return
            reply = failpoints.error_reply(fault.data)
        except (CommandError, QueryError) as err:
            if not isinstance(err, CommandError):
                err = CommandError(err.code, str(err))
            if txn is not None and name != 'commitTransaction':
                self.store.abort(txn)  # like MongoDB: a failed statement ends its transaction
            reply = _error_reply(err)
        except Exception as err:
            traceback.print_exc(file=sys.stderr)
            if txn is not None:
                self.store.abort(txn)
            reply = _error_reply(CommandError(1, '%s: %s' % (type(err).__name__, err), 'InternalError'))
        if self.verbose:
            self._log('%s %s -> ok=%s' % (request.db, name, reply.get('ok')))
        if not request.more_to_come:
            try:
                self._send(conn, wire.encode_reply(request, reply))
            except Exception as err:  # e.g. a value pymongo cannot encode
                self._send(conn, wire.encode_reply(request, _error_reply(
                    CommandError(1, 'cannot encode reply: %s' % err, 'InternalError'))))

    def _park_until_change(self, conn, request, state, deadline):
        """Runs the request again at the next committed change, at deadline, or when a fail
        point cuts it, whichever comes first."""
        conn.parked = True
        woken = []

        def wake(cut=False):
            if woken:
                return
            woken.append(True)
            self.store.changes.cancel(key)
            self.stream_waits.pop(key, None)
            if cut:
                state['cut'] = True
            self.ready.append((conn, request, state))

        key = self.store.changes.wait(wake)
        self.stream_waits[key] = (conn, wake)
        self._after(max(0.0, deadline - time.monotonic()), wake)

    def cut_change_streams(self):
        """Wakes every waiting change stream getMore to look at the fail points again."""
        for _, wake in list(self.stream_waits.values()):
            wake(cut=True)

    def waiting_change_streams(self):
        return [conn for conn, _ in self.stream_waits.values() if not conn.closed]

    def _run_ready(self):
        while self.ready:
            conn, request, state = self.ready.popleft()
            if conn.closed:
                continue
            conn.parked = False
            self._dispatch(conn, request, state)
            self._process(conn)

    # ------------------------------------------------------------------ sockets

    def _send(self, conn, data):
        if conn.closed:
            return
        conn.outbuf += data
        self._flush(conn)

    def _flush(self, conn):
        try:
            while conn.outbuf:
                sent = conn.sock.send(conn.outbuf)
                del conn.outbuf[:sent]
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self._close(conn)
            return
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if conn.outbuf else 0)
        self.selector.modify(conn.sock, events, conn)

    def _close(self, conn):
        if conn.closed:
            return
        conn.closed = True
        self.connections.pop(conn.sock.fileno(), None)
        try:
            self.selector.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()

    def _log(self, text):
        print('mongo stand-in: %s' % text, file=sys.stderr, flush=True)


def _error_reply(err):
    reply = {'ok': 0.0, 'errmsg': str(err), 'code': err.code}
    if err.code_name:
        reply['codeName'] = err.code_name
    if err.labels:
        reply['errorLabels'] = err.labels
    return reply


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n', 1)[0])
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--port', type=int, default=27017, help='0 picks a free port')
    parser.add_argument('--port-file', help='file that receives the port once listening')
    parser.add_argument('--replica-set', default='rs0')
    parser.add_argument('--txn-lifetime', type=float, default=60.0,
                        help='seconds after which an open transaction is aborted')
    parser.add_argument('--verbose', action='store_true', help='log every command to stderr')
    args = parser.parse_args(argv)

    server = Server(args.host, args.port, args.replica_set, args.txn_lifetime, args.verbose)
    server.install_signal_handlers()
    if args.port_file:
        tmp = args.port_file + '.tmp'
        with open(tmp, 'w') as f:
            f.write('%d\n' % server.port)
        os.replace(tmp, args.port_file)
    print('mongo stand-in listening on %s:%d' % (server.advertised_host, server.port), flush=True)
    server.serve()
    return 0


if __name__ == '__main__':
    sys.exit(main())
