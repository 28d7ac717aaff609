"""MongoDB's failCommand fail point, for tests that need a slow or failing command.

    {configureFailPoint: "failCommand", mode: {times: 1} | "alwaysOn" | "off" | {skip: n},
     data: {failCommands: ["find"], blockConnection: true, blockTimeMS: 200,
            errorCode: 112, errorLabels: [...], closeConnection: false,
            writeConcernError: {...}, appName: "only-this-client"}}

The server is shared by every test of a run: tests should set data.appName to their client's
appName so that the fail point never catches another test's command.
"""

from store import CommandError


class FailCommand:
    def __init__(self, mode, data):
        self.data = data
        self.remaining = None  # None: unlimited
        self.skip = 0
        if mode == 'alwaysOn':
            pass
        elif isinstance(mode, dict) and isinstance(mode.get('times'), int):
            self.remaining = mode['times']
        elif isinstance(mode, dict) and isinstance(mode.get('skip'), int):
            self.skip = mode['skip']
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

    def configure(self, body):
        name = body.get('configureFailPoint')
        if name != 'failCommand':
            raise CommandError(2, 'unknown fail point %r (only failCommand)' % (name,), 'BadValue')
        mode = body.get('mode')
        if mode == 'off':
            self.fail_command = None
            return
        data = body.get('data') or {}
        if not isinstance(data, dict) or not isinstance(data.get('failCommands'), list):
            raise CommandError(2, 'failCommand needs data.failCommands', 'BadValue')
        self.fail_command = FailCommand(mode, data)

    def take(self, command_name, app_name):
        """The fail point's data when it applies to this command, else None."""
        point = self.fail_command
        if point is None or command_name in ('configureFailPoint', 'hello', 'isMaster', 'ismaster'):
            return None
        if not point.matches(command_name, app_name) or not point.consume():
            return None
        if point.exhausted():
            self.fail_command = None
        return point.data


def error_reply(data):
    reply = {'ok': 0.0, 'errmsg': "Failing command via 'failCommand' failpoint", 'code': data['errorCode']}
    if data.get('errorLabels'):
        reply['errorLabels'] = list(data['errorLabels'])
    return reply
