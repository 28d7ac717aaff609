"""MongoDB wire protocol framing: the messages libmongoc sends and the replies it expects.

Only what a driver of MongoDB 5.0 uses: OP_MSG (2013) for every command, and legacy OP_QUERY
(2004) answered with OP_REPLY (1), which drivers still use for the first handshake.
"""

import struct

import bson
from bson.codec_options import CodecOptions
from bson.binary import UuidRepresentation

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013

HEADER = struct.Struct('<iiii')  # messageLength, requestID, responseTo, opCode
MAX_MESSAGE_SIZE = 48000000

# Subtype 4 binaries (session ids) must come back as subtype 4; plain dicts keep field order.
CODEC = CodecOptions(document_class=dict, uuid_representation=UuidRepresentation.UNSPECIFIED)

_MSG_CHECKSUM_PRESENT = 1 << 0
_MSG_MORE_TO_COME = 1 << 1


class ProtocolError(Exception):
    """The bytes are not a message we can answer; the text says why."""


class Request:
    """One decoded command: its database, body (with document sequences merged in) and framing."""

    def __init__(self, request_id, op_code, db, body, more_to_come=False):
        self.request_id = request_id
        self.op_code = op_code
        self.db = db
        self.body = body
        self.more_to_come = more_to_come


def frame_length(buffer):
    """Length of the message at the start of buffer, or None while the header is incomplete."""
    if len(buffer) < 4:
        return None
    (length,) = struct.unpack_from('<i', buffer, 0)
    if length < HEADER.size or length > MAX_MESSAGE_SIZE:
        raise ProtocolError('invalid message length %d' % length)
    return length


def peek_request_id(message):
    if len(message) < HEADER.size:
        return 0
    return HEADER.unpack_from(message, 0)[1]


def _cstring(data, offset):
    end = data.index(b'\x00', offset)
    return data[offset:end].decode('utf-8'), end + 1


def _decode_doc(data, offset):
    if offset + 4 > len(data):
        raise ProtocolError('truncated document')
    (size,) = struct.unpack_from('<i', data, offset)
    if size < 5 or offset + size > len(data):
        raise ProtocolError('invalid document size %d' % size)
    try:
        return bson.decode(bytes(data[offset:offset + size]), codec_options=CODEC), offset + size
    except Exception as err:  # bson raises several types for bad input
        raise ProtocolError('invalid BSON: %s' % err) from err


def parse(message):
    """Decodes one whole message (header included) into a Request."""
    length, request_id, _, op_code = HEADER.unpack_from(message, 0)
    if op_code == OP_MSG:
        return _parse_msg(message, length, request_id)
    if op_code == OP_QUERY:
        return _parse_query(message, request_id)
    raise ProtocolError('unsupported opCode %d' % op_code)


def _parse_msg(message, length, request_id):
    offset = HEADER.size
    if length < offset + 4:
        raise ProtocolError('truncated OP_MSG')
    (flags,) = struct.unpack_from('<I', message, offset)
    offset += 4
    end = length - 4 if flags & _MSG_CHECKSUM_PRESENT else length
    body = None
    sequences = {}
    try:
        while offset < end:
            kind = message[offset]
            offset += 1
            if kind == 0:
                body, offset = _decode_doc(message, offset)
            elif kind == 1:
                (size,) = struct.unpack_from('<i', message, offset)
                section_end = offset + size
                if size < 5 or section_end > end:
                    raise ProtocolError('invalid document sequence size')
                name, pos = _cstring(message, offset + 4)
                docs = []
                while pos < section_end:
                    doc, pos = _decode_doc(message, pos)
                    docs.append(doc)
                sequences.setdefault(name, []).extend(docs)
                offset = section_end
            else:
                raise ProtocolError('unknown OP_MSG section kind %d' % kind)
    except (struct.error, ValueError, IndexError) as err:
        raise ProtocolError('malformed OP_MSG: %s' % err) from err
    if body is None:
        raise ProtocolError('OP_MSG without a body section')
    for name, docs in sequences.items():
        body[name] = docs
    db = body.get('$db')
    if not isinstance(db, str):
        raise ProtocolError('OP_MSG body without $db')
    return Request(request_id, OP_MSG, db, body, bool(flags & _MSG_MORE_TO_COME))


def _parse_query(message, request_id):
    try:
        offset = HEADER.size + 4  # flags
        collection, offset = _cstring(message, offset)
        offset += 8  # numberToSkip, numberToReturn
        query, _ = _decode_doc(message, offset)
    except (struct.error, ValueError, IndexError) as err:
        raise ProtocolError('malformed OP_QUERY: %s' % err) from err
    db, _, coll = collection.partition('.')
    if coll != '$cmd':
        raise ProtocolError('OP_QUERY is only supported for commands')
    # Commands wrapped for a read preference arrive as {$query: {...}, $readPreference: ...}.
    if '$query' in query and isinstance(query['$query'], dict):
        query = query['$query']
    return Request(request_id, OP_QUERY, db, query)


_request_counter = [0]


def _next_request_id():
    _request_counter[0] = (_request_counter[0] + 1) & 0x7FFFFFFF
    return _request_counter[0]


def encode_reply(request, reply):
    """The reply message to request carrying the document reply."""
    payload = bson.encode(reply, codec_options=CODEC)
    response_to = request.request_id if request is not None else 0
    if request is not None and request.op_code == OP_QUERY:
        body = struct.pack('<iqii', 0, 0, 0, 1) + payload
        op_code = OP_REPLY
    else:
        body = struct.pack('<IB', 0, 0) + payload
        op_code = OP_MSG
    return HEADER.pack(HEADER.size + len(body), _next_request_id(), response_to, op_code) + body


def encode_error_for(request_id, reply):
    """An OP_MSG reply to a message we could not decode beyond its header."""
    payload = bson.encode(reply, codec_options=CODEC)
    body = struct.pack('<IB', 0, 0) + payload
    return HEADER.pack(HEADER.size + len(body), _next_request_id(), request_id, OP_MSG) + body


def encoded_size(doc):
    return len(bson.encode(doc, codec_options=CODEC))
