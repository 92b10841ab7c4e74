# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""What the bridge's end-to-end tests share: the build's programs (under a cross build's
emulator), waiting for a condition, and the lines a child writes, read as they come.
DORMIVO_BIN_DIR names the folder of the programs under test; DORMIVO_EMULATOR the emulator's
words, for a cross build."""
import os
import shlex
import subprocess
import threading
import time

BIN = os.environ.get('DORMIVO_BIN_DIR', '')
EMULATOR = shlex.split(os.environ.get('DORMIVO_EMULATOR', ''))
DEADLINE = 15.0


def program(name):
    """The command that runs a program of the build."""
    return EMULATOR + [os.path.join(BIN, name)]


def wait_until(what, check, timeout=DEADLINE):
    """check's first true value, looked for every 20 ms; an AssertionError naming what after
    timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= end:
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(0.02)


class Lines:
    """Everything a child process writes on one stream, read by a thread as it comes."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b''):
            with self.lock:
                self.lines.append(raw.decode('utf-8', 'replace').rstrip('\n'))

    def all(self):
        with self.lock:
            return list(self.lines)

    def having(self, part):
        return [line for line in self.all() if part in line]

    def wait(self, part, count=1, timeout=DEADLINE):
        return wait_until('a line with %r (have: %s)' % (part, self.all()[-15:]),
                          lambda: len(self.having(part)) >= count and self.having(part), timeout)


class BridgeProcess:
    """dormivo-bridge with the given arguments and environment; its standard output and error
    read as they come (out, err)."""

    def __init__(self, args, env):
        self.process = subprocess.Popen(program('dormivo-bridge') + list(args), env=env,  # pylint: disable=consider-using-with
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.process.stdout)
        self.err = Lines(self.process.stderr)

    def stop(self):
        """SIGTERM; its exit code."""
        if self.process.poll() is None:
            self.process.terminate()
        return self.process.wait(timeout=DEADLINE)
