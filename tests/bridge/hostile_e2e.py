#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""Hostile peers and inputs: the real dormivo-bridge against a logind that never answers,
players whose texts carry terminal controls, config paths that are not files, a second
bridge on the session, and --status beside a running bridge. On buses of the tests' own, as in bridge_e2e. (A flooded bus is LoopTest's:
no client written in Python outpaces the bridge.)"""
import os
import signal
import subprocess
import tempfile
import unittest


import bridge_e2e as e2e
from bridge_support import DEADLINE, program, wait_until

# A player whose texts are hostile: its PlaybackStatus and its error replies carry ESC
# sequences, BEL and CR, and its GetAll fails with a message of a megabyte.
EVIL_PLAYER = r'''
import dbus, dbus.mainloop.glib, dbus.service
from gi.repository import GLib
NASTY = '\x1b[2J\x07\r'
class Evil(dbus.service.Object):
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        raise dbus.exceptions.DBusException(NASTY + 'y' * (1 << 20), name='org.example.Evil' + '.E' * 100)
    @dbus.service.signal(dbus.PROPERTIES_IFACE, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
evil = Evil(bus, '/org/mpris/MediaPlayer2')
name = dbus.service.BusName('org.mpris.MediaPlayer2.evil', bus)
def later():
    evil.PropertiesChanged('org.mpris.MediaPlayer2.Player', {'PlaybackStatus': NASTY + 'z' * (1 << 20)}, [])
    return False
GLib.timeout_add(300, later)
print('ready', flush=True)
GLib.MainLoop().run()
'''


def load_tests(loader, tests, pattern):
    """Only the cases of this file: the fixture's own cases run in bridge_e2e."""
    suite = unittest.TestSuite()
    for cls in (HostileTest, ConfigPathTest):
        for name in sorted(vars(cls)):
            if name.startswith('test_'):
                suite.addTest(cls(name))
    return suite


class HostileTest(e2e.BridgeTest):
    def start_script(self, script, *args):
        child = subprocess.Popen(['/usr/bin/python3', '-c', script] + list(args), stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=self.env)
        self.children.append(child)
        self.assertEqual(child.stdout.readline().strip(), b'ready')
        return child

    def hang_logind(self):
        """From now on logind takes every call and answers none for a minute (its whole
        process waits), as a hung service does."""
        self.logind_mock.AddMethod('org.freedesktop.login1.Manager', 'GetSession', 's', 'o',
                                   'import time\ntime.sleep(60)\nret = "/"')

    def status(self, *args):
        result = subprocess.run(program('dormivo-bridge') + ['--status'] + list(args), env=self.env,
                                capture_output=True, timeout=DEADLINE)
        return result.returncode, result.stdout.decode('utf-8', 'replace').splitlines()

    # --- a peer that never answers ---

    def test_a_hung_logind_times_out_and_sigterm_still_stops_at_once(self):
        self.hang_logind()
        self.start_bridge(inhibitor=False)
        line = self.err.wait("GetSession('c1') timed out")[0]
        self.assertIn('lock and idle are not followed', line)
        self.assertEqual(self.err.having('not found'), [])
        # The hung call is over for the bridge: the stop does not wait for logind.
        self.bridge.send_signal(signal.SIGTERM)
        self.assertEqual(self.bridge.wait(timeout=5), 0)

    def test_sigterm_while_a_call_to_logind_waits_stops_at_once(self):
        self.hang_logind()
        self.start_bridge(inhibitor=False)
        self.bridge.send_signal(signal.SIGTERM)
        self.assertEqual(self.bridge.wait(timeout=5), 0)
        self.assertEqual(self.err.having('timed out'), [])

    # --- text from peers ---

    def test_a_players_texts_are_cleaned_and_cut_before_they_are_printed(self):
        self.start_script(EVIL_PLAYER)
        self.start_bridge()
        self.err.wait('player org.mpris.MediaPlayer2.evil: its state cannot be read')
        self.out.wait('player org.mpris.MediaPlayer2.evil ')
        self.bridge.terminate()
        self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)
        # The bridge's own lines (the library's debug output keeps the device's line ends).
        lines = self.out.all() + self.err.having('dormivo-bridge: ')
        for line in lines:
            self.assertFalse(any(c in line for c in '\x1b\x07\r'), repr(line[:120]))
            self.assertLess(len(line), 1000, repr(line[:120]))
        self.assertTrue(any('\\x1b[2J\\x07\\r' in line for line in self.err.having('evil')))

    # --- one bridge per session ---

    def test_a_second_bridge_on_the_session_refuses_naming_the_first(self):
        self.start_player('one')
        first = self.start_bridge(players=['one'])
        second = subprocess.run(program('dormivo-bridge'), env=self.env, capture_output=True, timeout=DEADLINE)
        self.assertEqual(second.returncode, 1)
        self.assertIn(b'another dormivo-bridge runs on this session (pid %d' % first.pid, second.stderr)
        self.assertNotIn(b'ready pid=', second.stdout)
        self.assertEqual(len(self.inhibitors()), 1)
        self.lock()
        self.out.wait('Pause org.mpris.MediaPlayer2.one done')
        log = os.path.join(self.work, 'one.log')
        wait_until('the player told to pause', lambda: self.calls(log))
        self.assertEqual([c.split()[0] for c in self.calls(log)], ['Pause'])
        self.assertIsNone(first.poll())

    # --- --status ---

    def test_status_beside_a_running_bridge_is_its_report_only(self):
        self.write_config('[sources]\nbluez = false\n')
        self.start_player('one')
        bridge = self.start_bridge(players=['one'])
        code, lines = self.status()
        self.assertEqual(code, 0, lines)
        self.assertTrue(lines[0].startswith('bridge: running (pid %d, ' % bridge.pid), lines)
        for expected in ('config: ' + os.path.join(self.env['XDG_CONFIG_HOME'], 'dormivo', 'bridge.conf'),
                         'sources: logind on, screen saver on, bluez off, sound server on',
                         'logind: present; session ' + e2e.SESSION_PATH + ' (XDG_SESSION_ID=c1)',
                         'bluez: not followed (off in [sources])',
                         'player: org.mpris.MediaPlayer2.one Playing'):
            self.assertIn(expected, lines)
        # A report only: none of the service's progress lines, and the service is untouched.
        self.assertEqual([l for l in lines if 'inhibitor' in l or l.startswith('ready')], [])
        self.assertIsNone(bridge.poll())
        self.assertEqual(len(self.inhibitors()), 1)

    def test_status_without_a_bridge_says_so_and_keeps_its_look_out_of_the_report(self):
        self.start_player('one')
        code, lines = self.status()
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[0], 'bridge: none running; what a bridge would find now:')
        self.assertIn('player: org.mpris.MediaPlayer2.one Playing', lines)
        self.assertEqual([l for l in lines if l.startswith(('session /', 'players:', 'logind appeared'))], [])

    def test_status_with_a_hung_logind_ends_in_time_and_blames_no_healthy_player(self):
        self.start_player('one')
        self.hang_logind()
        code, lines = self.status()
        self.assertEqual(code, 0, lines)
        self.assertIn('player: org.mpris.MediaPlayer2.one Playing', lines)
        self.assertIn('logind: present; session none found', ' '.join(lines))


class ConfigPathTest(unittest.TestCase):
    """A --config that is not a small regular file: exit 1 with a message, at once."""

    def test_paths_that_are_not_config_files_are_refused(self):
        with tempfile.TemporaryDirectory() as work:
            fifo = os.path.join(work, 'fifo')
            os.mkfifo(fifo)
            for path, why in ((fifo, 'not a regular file'), ('/dev/zero', 'not a regular file'),
                              ('/dev/urandom', 'not a regular file'), (work, 'it is a folder')):
                for extra in ([], ['--status']):
                    result = subprocess.run(program('dormivo-bridge') + ['--config', path] + extra,
                                            capture_output=True, timeout=DEADLINE)
                    self.assertEqual(result.returncode, 1, path)
                    self.assertIn(('config refused: cannot read %s: %s' % (path, why)).encode(), result.stderr)


if __name__ == '__main__':
    unittest.main(verbosity=2)
