#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""End to end: the real dormivo-bridge on private system and session buses, with logind and
BlueZ from python-dbusmock and mock media players. Nothing here touches the machine's own
buses or sound server. DORMIVO_BIN_DIR names the folder of the programs under test."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import dbus
import dbus.lowlevel
import dbusmock

from bridge_support import BIN, DEADLINE, Lines, program, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
LOGIN1 = 'org.freedesktop.login1'
SESSION_PATH = '/org/freedesktop/login1/session/c1'
PLAYER = 'org.mpris.MediaPlayer2.Player'
A2DP_SINK = '0000110b-0000-1000-8000-00805f9b34fb'


class BridgeTest(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.start_session_bus()
        cls.system = cls.get_dbus(system_bus=True)
        cls.session = cls.get_dbus(system_bus=False)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='bridge-e2e-')
        self.children = []
        self.start_logind()
        self.bridge = None
        self.bridges = []
        self.private_buses = []
        self.env = dict(os.environ)
        self.env.update({
            'DORMIVO_ROOT': os.path.join(self.work, 'root'),
            'XDG_CONFIG_HOME': os.path.join(self.work, 'config'),
            'XDG_RUNTIME_DIR': self.work,
            'XDG_SESSION_ID': 'c1',
            # No sound server of the machine's: the bridge finds none.
            'PULSE_SERVER': 'unix:' + os.path.join(self.work, 'no-pulse'),
        })

    def tearDown(self):
        # Every bridge a test started, also those of a sub-test that failed half-way: one left
        # running would act on the next test's buses.
        for bridge in self.bridges:
            if bridge.poll() is None:
                bridge.terminate()
                bridge.wait(timeout=DEADLINE)
        for child in self.children:
            if child.poll() is None:
                child.terminate()
                child.wait()
        for pid in self.private_buses:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.work, ignore_errors=True)

    # --- the pieces around the bridge ---

    def start_logind(self):
        self.logind, self.logind_mock = self.spawn_server_template('logind', {}, stdout=subprocess.DEVNULL)
        self.children.append(self.logind)
        # As logind answers: a session that does not exist is an error, not a path.
        self.logind_mock.AddMethod('org.freedesktop.login1.Manager', 'GetSession', 's', 'o',
                                   'path = "/org/freedesktop/login1/session/" + args[0]\n'
                                   'if path not in objects:\n'
                                   '    raise dbus.exceptions.DBusException("No session", '
                                   'name="org.freedesktop.login1.NoSuchSession")\n'
                                   'ret = path')
        self.logind_mock.AddSession('c1', 'seat0', dbus.UInt32(os.getuid()), 'user', True)

    def start_screen_saver(self):
        """dbusmock's screen saver on the session bus: (its process, its object)."""
        server, saver = self.spawn_server_template('gnome_screensaver', {}, stdout=subprocess.DEVNULL)
        self.children.append(server)
        return server, saver

    def start_bluez(self):
        server, mock = self.spawn_server_template('bluez5', {}, stdout=subprocess.DEVNULL)
        self.children.append(server)
        mock.AddAdapter('hci0', 'computer')
        return mock

    def connect_a2dp(self, bluez, address='11:22:33:44:55:66'):
        path = bluez.AddDevice('hci0', address, 'Headphones')
        device = self.system.get_object('org.bluez', path)
        device.UpdateProperties('org.bluez.Device1', {
            'UUIDs': dbus.Array([A2DP_SINK], signature='s'),
            'Connected': dbus.Boolean(True),
        }, dbus_interface=dbusmock.MOCK_IFACE)
        return path

    def start_sound_server(self):
        """A headless sound server of the test's own with one null sink, on a socket in the test's
        folder; the bridge is pointed at it."""
        pulseaudio = shutil.which('pulseaudio')
        if pulseaudio is None:
            self.skipTest('pulseaudio is not installed')
        folder = os.path.join(self.work, 'pulse')
        os.makedirs(folder)
        socket = os.path.join(folder, 'native')
        env = dict(self.env, HOME=folder, XDG_RUNTIME_DIR=folder, XDG_CONFIG_HOME=folder)
        env.pop('PULSE_SERVER', None)
        server = subprocess.Popen([pulseaudio, '-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
                                   '-L', 'module-null-sink',
                                   '-L', 'module-native-protocol-unix socket=%s auth-anonymous=1' % socket],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(server)
        wait_until('the sound server', lambda: os.path.exists(socket))
        self.env['PULSE_SERVER'] = 'unix:' + socket
        return server

    def start_player(self, name, status='Playing', hang=False, reply_delay_ms=0):
        log = os.path.join(self.work, name + '.log')
        open(log, 'w').close()
        args = ['/usr/bin/python3', os.path.join(HERE, 'mock_player.py'), '--name', name, '--status', status,
                '--log', log]
        if hang:
            args.append('--hang')
        if reply_delay_ms:
            args += ['--reply-delay-ms', str(reply_delay_ms)]
        child = subprocess.Popen(args, stdout=subprocess.PIPE, env=self.env)
        self.children.append(child)
        assert child.stdout.readline().strip() == b'ready'
        return log

    def calls(self, log):
        with open(log) as f:
            return [line.strip() for line in f if line.strip()]

    def status_of(self, name):
        player = self.session.get_object('org.mpris.MediaPlayer2.' + name, '/org/mpris/MediaPlayer2')
        return str(player.Get(PLAYER, 'PlaybackStatus', dbus_interface=dbus.PROPERTIES_IFACE))

    def user_sets(self, name, status):
        player = self.session.get_object('org.mpris.MediaPlayer2.' + name, '/org/mpris/MediaPlayer2')
        player.UserSets(status, dbus_interface='org.dormivo.Test')

    def private_bus(self, kind):
        """A bus of this test alone, which it may stop: (pid, address)."""
        conf = os.path.join(self.work, kind + '.conf')
        with open(conf, 'w') as f:
            f.write('<busconfig><type>%s</type><listen>unix:tmpdir=%s</listen><policy context="default">'
                    '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>'
                    '</policy></busconfig>\n' % (kind, self.work))
        pid, address = self.start_dbus(conf=conf)
        self.private_buses.append(pid)
        return pid, address

    def spoof_signal(self, bus, path, interface, member, signature, *args):
        """The signal as another peer of the bus sends it, not the owner of the name."""
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        if signature:
            message.append(*args, signature=signature)
        bus.send_message(message)
        bus.flush()

    def set_idle_hint(self, idle):
        self.session_object().UpdateProperties('org.freedesktop.login1.Session', {'IdleHint': dbus.Boolean(idle)},
                                               dbus_interface=dbusmock.MOCK_IFACE)

    def session_object(self):
        return self.system.get_object(LOGIN1, SESSION_PATH)

    def lock(self):
        self.session_object().Lock(dbus_interface='org.freedesktop.login1.Session')

    def unlock(self):
        self.session_object().Unlock(dbus_interface='org.freedesktop.login1.Session')

    def prepare_for_sleep(self, start):
        self.logind_mock.EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep', 'b', [dbus.Boolean(start)])

    def inhibitors(self):
        manager = self.system.get_object(LOGIN1, '/org/freedesktop/login1')
        rows = manager.ListInhibitors(dbus_interface='org.freedesktop.login1.Manager')
        return [r for r in rows if r[1] == 'dormivo-bridge' and r[0] == 'sleep' and r[3] == 'delay']

    def write_config(self, text):
        folder = os.path.join(self.env['XDG_CONFIG_HOME'], 'dormivo')
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, 'bridge.conf'), 'w') as f:
            f.write(text)

    def reg(self, *args):
        subprocess.run(program('dormivo-reg') + list(args), env=self.env, check=True,
                       stdout=subprocess.DEVNULL)

    def start_bridge(self, *args, players=(), env=None, inhibitor=True):
        self.bridge = subprocess.Popen(program('dormivo-bridge') + list(args), env=env or self.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.bridges.append(self.bridge)
        self.out = Lines(self.bridge.stdout)
        self.err = Lines(self.bridge.stderr)
        self.out.wait('ready pid=')
        if inhibitor:
            self.out.wait('inhibitor taken')
        for name in players:
            self.out.wait('player org.mpris.MediaPlayer2.%s ' % name)
        return self.bridge

    def cycle_done(self, count=1):
        """The library has handled everything before an unlock: its resume callback came."""
        self.unlock()
        self.out.wait('callback 4 UNTOGGLE_STATE', count)

    # --- the cases ---

    def test_lock_with_nothing_connected_pauses_the_playing_player(self):
        log = self.start_player('one')
        self.start_bridge(players=['one'])
        self.lock()
        wait_until('Pause', lambda: self.calls(log))
        self.assertEqual(self.calls(log)[0].split()[0], 'Pause')
        wait_until('Paused', lambda: self.status_of('one') == 'Paused')
        self.out.wait('callback 1 PAUSE_STATE')

    def test_lock_with_an_a2dp_device_connected_does_not_pause(self):
        log = self.start_player('one')
        bluez = self.start_bluez()
        self.start_bridge(players=['one'])
        self.connect_a2dp(bluez)
        self.out.wait('Bluetooth 4')
        self.lock()
        self.cycle_done()
        self.assertEqual(self.calls(log), [])
        self.assertEqual(self.out.having('callback 1 '), [])
        self.assertEqual(self.status_of('one'), 'Playing')

    def test_bluetooth_bit_is_cleared_when_the_last_a2dp_device_goes(self):
        bluez = self.start_bluez()
        self.reg('add', r'HKLM\System\State\Hardware', '-v', 'Bluetooth', '-t', 'REG_DWORD', '-d', '3')
        self.start_bridge()
        first = self.connect_a2dp(bluez, '11:22:33:44:55:01')
        self.out.wait('Bluetooth 7')
        second = self.connect_a2dp(bluez, '11:22:33:44:55:02')
        bluez.DisconnectDevice('hci0', '11:22:33:44:55:01')
        time.sleep(0.3)
        self.assertEqual(len(self.out.having('Bluetooth ')), 1, self.out.all())
        self.system.get_object('org.bluez', '/org/bluez/hci0').RemoveDevice(
            dbus.ObjectPath(second), dbus_interface='org.bluez.Adapter1')
        self.out.wait('Bluetooth 3')
        self.assertTrue(first)

    def test_the_switch_on_means_no_pause(self):
        log = self.start_player('one')
        self.reg('add', r'HKLM\Software\ZNK\DirectShow', '-v', 'EnableUnattendedNotPause', '-t', 'REG_DWORD',
                 '-d', '1')
        self.start_bridge(players=['one'])
        self.lock()
        self.cycle_done()
        self.assertEqual(self.calls(log), [])
        self.assertEqual(self.status_of('one'), 'Playing')

    def test_sleep_pauses_before_the_inhibitor_is_released_and_takes_it_again_after(self):
        # The player answers late: the inhibitor must still be held when it does.
        log = self.start_player('one', reply_delay_ms=300)
        self.start_bridge(players=['one'])
        self.assertEqual(len(self.inhibitors()), 1)
        self.prepare_for_sleep(True)
        wait_until('the inhibitor released', lambda: not self.inhibitors())
        self.assertEqual(self.calls(log), ['Pause held=1', 'Pause answered held=1'])
        self.out.wait('inhibitor released after')
        self.assertEqual(self.out.having('(time-out)'), [])
        self.prepare_for_sleep(False)
        self.out.wait('inhibitor taken', 2)
        wait_until('the inhibitor taken again', lambda: len(self.inhibitors()) == 1)
        self.out.wait('callback 4 UNTOGGLE_STATE')

    def test_a_transition_just_before_the_sleep_does_not_cut_the_hold_short(self):
        # Idle and then sleep at once, as logind's IdleAction=suspend can: the window message
        # of the idle transition must not count as one of the sleep's.
        log = self.start_player('one', reply_delay_ms=300)
        self.start_bridge(players=['one'])
        # Both signals in one go, so that they reach the bridge together.
        self.logind_mock.AddMethod(
            'org.freedesktop.login1.Manager', 'IdleThenSleep', '', '',
            'objects["%s"].UpdateProperties("org.freedesktop.login1.Session", {"IdleHint": dbus.Boolean(True)})\n'
            'self.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", [dbus.Boolean(True)])'
            % SESSION_PATH)
        self.logind_mock.IdleThenSleep(dbus_interface='org.freedesktop.login1.Manager')
        self.out.wait('callback 3 TOGGLE_STATE')
        wait_until('the inhibitor released', lambda: not self.inhibitors())
        self.assertEqual(self.calls(log), ['Pause held=1', 'Pause answered held=1'], self.out.all())

    def test_a_second_lock_in_the_same_cycle_does_nothing(self):
        log = self.start_player('one')
        self.start_bridge(players=['one'])
        self.lock()
        wait_until('Paused', lambda: self.status_of('one') == 'Paused')
        self.user_sets('one', 'Playing')
        # The same lock seen again, and the screen saver's lock in the same cycle.
        self.session_object().SetLockedHint(True, dbus_interface='org.freedesktop.login1.Session')
        self.lock()
        self.cycle_done()
        self.assertEqual(self.calls(log), ['Pause held=1'])
        self.assertEqual(len(self.out.having('callback 1 PAUSE_STATE')), 1)
        self.assertEqual(self.status_of('one'), 'Playing')

    def test_resume_plays_again_only_what_the_bridge_paused(self):
        self.write_config('[bridge]\nresume = true\n')
        mine = self.start_player('mine', 'Playing')
        config = os.path.join(self.env['XDG_CONFIG_HOME'], 'dormivo', 'bridge.conf')
        theirs = self.start_player('theirs', 'Paused')
        self.start_bridge(players=['mine', 'theirs'])
        self.assertEqual(self.out.all()[0], 'config ' + config)
        self.lock()
        wait_until('Paused', lambda: self.status_of('mine') == 'Paused')
        self.unlock()
        wait_until('Playing again', lambda: self.status_of('mine') == 'Playing')
        self.assertEqual(self.calls(mine), ['Pause held=1', 'Play'])
        self.assertEqual(self.calls(theirs), [])
        self.assertEqual(self.status_of('theirs'), 'Paused')

    def test_a_player_paused_by_the_user_is_not_played_again(self):
        self.write_config('[bridge]\nresume = true\n')
        log = self.start_player('one')
        self.start_bridge(players=['one'])
        self.lock()
        wait_until('Paused', lambda: self.status_of('one') == 'Paused')
        self.user_sets('one', 'Playing')
        self.user_sets('one', 'Paused')
        self.cycle_done()
        self.assertEqual(self.calls(log), ['Pause held=1'])

    def test_a_hung_player_still_lets_the_machine_sleep_in_time(self):
        self.write_config('[bridge]\nsleep-timeout-ms = 1500\nplayer-timeout-ms = 4000\n')
        log = self.start_player('hung', hang=True)
        self.start_bridge(players=['hung'])
        started = time.monotonic()
        self.prepare_for_sleep(True)
        wait_until('Pause', lambda: self.calls(log))
        wait_until('the inhibitor released', lambda: not self.inhibitors(), timeout=5.0)
        # logind waits at most InhibitDelayMaxSec (5 s by default) for a delay inhibitor.
        self.assertLess(time.monotonic() - started, 5.0)
        self.out.wait('(time-out)')

    def test_a_player_that_appears_later_is_followed(self):
        self.start_bridge()
        self.out.wait('players: none yet')
        log = self.start_player('late')
        self.out.wait('player org.mpris.MediaPlayer2.late Playing')
        self.lock()
        wait_until('Pause', lambda: self.calls(log))
        wait_until('Paused', lambda: self.status_of('late') == 'Paused')

    def test_a_player_that_leaves_mid_call_does_not_hold_the_sleep(self):
        log = self.start_player('hung', hang=True)
        self.start_bridge(players=['hung'])
        self.prepare_for_sleep(True)
        wait_until('Pause', lambda: self.calls(log))
        self.children[-1].kill()
        self.out.wait('player org.mpris.MediaPlayer2.hung left')
        wait_until('the inhibitor released', lambda: not self.inhibitors())
        self.assertEqual(self.out.having('(time-out)'), [])

    def test_signals_of_unexpected_signatures_are_ignored(self):
        log = self.start_player('one')
        self.start_bridge(players=['one'])
        self.logind_mock.EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep', 's', ['yes'])
        self.err.wait('PrepareForSleep without a boolean ignored')
        self.lock()
        wait_until('Pause', lambda: self.calls(log))

    def test_the_screen_saver_pauses_and_its_end_resumes(self):
        log = self.start_player('one')
        server, saver = self.start_screen_saver()
        self.start_bridge(players=['one'])
        saver.SetActive(True)
        wait_until('Pause', lambda: self.calls(log))
        self.out.wait('signal screensaver (org.gnome.ScreenSaver ActiveChanged)')
        saver.SetActive(False)
        self.out.wait('callback 4 UNTOGGLE_STATE')

    def test_a_screen_saver_that_leaves_while_active_ends_its_state(self):
        # A crash cannot say ActiveChanged(false): leaving the bus says it.
        log = self.start_player('one')
        server, saver = self.start_screen_saver()
        self.start_bridge(players=['one'])
        saver.SetActive(True)
        wait_until('Pause', lambda: self.calls(log))
        server.kill()
        server.wait()
        self.out.wait('signal screensaver-off (org.gnome.ScreenSaver left the bus while active)')
        self.out.wait('callback 4 UNTOGGLE_STATE')

    def test_a_sources_section_follows_only_the_sources_it_sets(self):
        self.write_config('[sources]\nlogind = true\n')
        log = self.start_player('one')
        server, saver = self.start_screen_saver()
        self.start_bridge(players=['one'])
        self.out.wait('sources: logind on, screen saver off, bluez off, sound server off')
        saver.SetActive(True)
        # Both on the session bus, in this order: once the new player is seen, so would the
        # screen saver's signal have been.
        self.start_player('two')
        self.out.wait('player org.mpris.MediaPlayer2.two ')
        self.assertEqual(self.out.having('screensaver'), [])
        self.assertEqual(self.calls(log), [])
        self.lock()
        wait_until('Pause', lambda: self.calls(log))

    def test_signals_from_a_peer_that_does_not_own_the_name_are_ignored(self):
        log = self.start_player('one')
        server, saver = self.start_screen_saver()
        self.start_bridge(players=['one'])
        self.spoof_signal(self.system, '/org/freedesktop/login1', 'org.freedesktop.login1.Manager',
                          'PrepareForSleep', 'b', True)
        self.spoof_signal(self.system, SESSION_PATH, 'org.freedesktop.login1.Session', 'Lock', '')
        self.spoof_signal(self.session, '/org/gnome/ScreenSaver', 'org.gnome.ScreenSaver', 'ActiveChanged', 'b',
                          True)
        # The owner's own signal after them: once it has been handled, so have the fakes.
        saver.SetActive(True)
        self.out.wait('signal screensaver')
        wait_until('Pause', lambda: self.calls(log))
        self.assertEqual(self.out.having('signal sleep'), [])
        self.assertEqual(self.out.having('signal lock'), [])
        self.assertEqual(len(self.out.having('signal screensaver')), 1)
        self.assertEqual(len(self.inhibitors()), 1)

    def test_idle_toggles_and_the_toggle_key_names_the_command(self):
        for toggle, expected_calls in (('none', []), ('play-pause', ['PlayPause']), ('stop', ['Stop'])):
            with self.subTest(toggle=toggle):
                self.write_config('[bridge]\ntoggle = %s\n' % toggle)
                log = self.start_player('t' + toggle.replace('-', ''))
                self.start_bridge(players=['t' + toggle.replace('-', '')])
                self.set_idle_hint(True)
                self.out.wait('callback 3 TOGGLE_STATE')
                self.set_idle_hint(False)
                self.out.wait('callback 4 UNTOGGLE_STATE')
                self.assertEqual(self.calls(log), expected_calls)
                if toggle == 'none':
                    self.assertTrue(self.out.having('toggle: nothing to do'))
                self.bridge.terminate()
                self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)
                self.set_idle_hint(False)
                player = self.children.pop()  # the next sub-test's bridge must not find it
                player.terminate()
                player.wait()

    def test_every_stop_signal_stops_cleanly(self):
        for signo, name in ((signal.SIGINT, 'SIGINT'), (signal.SIGHUP, 'SIGHUP'), (signal.SIGTERM, 'SIGTERM')):
            with self.subTest(signal=name):
                self.start_bridge()
                self.bridge.send_signal(signo)
                self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)
                self.out.wait('stopped')
                self.out.wait('unloaded')
                self.assertTrue(self.err.having(name + ' received: stopping'))
                wait_until('the inhibitor released', lambda: not self.inhibitors())

    def test_the_timeline_draws_what_the_bridge_saw(self):
        svg = os.path.join(self.env['DORMIVO_ROOT'], 'bridge.svg')
        log = self.start_player('one')
        self.start_bridge('--timeline', svg, players=['one'])
        self.lock()
        wait_until('Pause', lambda: self.calls(log))
        self.out.wait('callback 1 PAUSE_STATE')
        self.bridge.send_signal(signal.SIGTERM)
        self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)
        self.assertTrue(self.err.having('timeline written to ' + svg))
        with open(svg, encoding='utf-8') as f:
            text = f.read()
        self.assertIn('>unattended: PAUSED: nothing kept it playing<', text)
        self.assertIn('(lock)', text)
        self.assertNotIn('<script', text)
        converter = shutil.which('rsvg-convert')
        if converter is None:
            self.skipTest('rsvg-convert is not installed (librsvg2-bin)')
        png = svg[:-4] + '.png'
        subprocess.run([converter, '-o', png, svg], check=True)
        with open(png, 'rb') as f:
            self.assertEqual(f.read(8), b'\x89PNG\r\n\x1a\n')

    def test_without_a_system_bus_the_players_are_still_followed(self):
        env = dict(self.env, DBUS_SYSTEM_BUS_ADDRESS='unix:path=' + os.path.join(self.work, 'no-bus'))
        server, saver = self.start_screen_saver()
        log = self.start_player('one')
        self.start_bridge(players=['one'], env=env, inhibitor=False)
        self.out.wait('system bus: not available')
        saver.SetActive(True)
        wait_until('Pause', lambda: self.calls(log))
        self.assertEqual(self.calls(log), ['Pause held=0'])
        self.bridge.terminate()
        self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)

    def test_logind_that_comes_later_is_followed(self):
        self.logind.terminate()
        self.logind.wait()
        log = self.start_player('one')
        self.start_bridge(players=['one'], inhibitor=False)
        self.out.wait('logind: not on the system bus')
        self.start_logind()
        self.out.wait('logind appeared on the system bus')
        self.out.wait('inhibitor taken')
        self.out.wait('session ' + SESSION_PATH)
        self.lock()
        wait_until('Pause', lambda: self.calls(log))

    def test_a_session_that_comes_later_is_followed(self):
        self.env['XDG_SESSION_ID'] = 'c2'
        log = self.start_player('one')
        self.start_bridge(players=['one'])
        self.out.wait('logind: no session found yet')
        path = self.logind_mock.AddSession('c2', 'seat0', dbus.UInt32(os.getuid()), 'user', True)
        self.logind_mock.EmitSignal('org.freedesktop.login1.Manager', 'SessionNew', 'so', ['c2', dbus.ObjectPath(path)])
        self.out.wait('session ' + path)
        self.system.get_object(LOGIN1, path).Lock(dbus_interface='org.freedesktop.login1.Session')
        wait_until('Pause', lambda: self.calls(log))

    def test_the_sound_server_sets_the_headset_value(self):
        server = self.start_sound_server()
        # A stale value from before: the sound server's null sink has no headphone port.
        self.reg('add', r'HKLM\System\State\Hardware', '-v', 'HeadSet', '-t', 'REG_DWORD', '-d', '1')
        self.start_bridge()
        self.out.wait('sound server: connected')
        self.out.wait('HeadSet 0')
        result = subprocess.run(program('dormivo-bridge') + ['--status'], env=self.env,
                                capture_output=True, timeout=DEADLINE)
        self.assertIn('sound server: connected; 1 sink; headphones not active', result.stdout.decode())
        server.terminate()
        server.wait()
        self.out.wait('sound server: gone')
        self.assertIsNone(self.bridge.poll())
        self.assertEqual(len(self.out.having('HeadSet ')), 1)

    def test_the_session_is_found_by_pid_else_as_the_users_display_session(self):
        del self.env['XDG_SESSION_ID']
        user = '/org/freedesktop/login1/user/%d' % os.getuid()
        for how in ('by pid', 'display'):
            with self.subTest(how=how):
                if how == 'by pid':
                    self.logind_mock.AddMethod('org.freedesktop.login1.Manager', 'GetSessionByPID', 'u', 'o',
                                               'ret = "%s"' % SESSION_PATH)
                    expected = 'the session of this process'
                else:
                    self.logind_mock.AddMethod('org.freedesktop.login1.Manager', 'GetSessionByPID', 'u', 'o',
                                               'raise dbus.exceptions.DBusException("none", '
                                               'name="org.freedesktop.login1.NoSessionForPID")')
                    self.system.get_object(LOGIN1, user).Set(
                        'org.freedesktop.login1.User', 'Display',
                        dbus.Struct(('c1', dbus.ObjectPath(SESSION_PATH)), signature='so', variant_level=1),
                        dbus_interface=dbus.PROPERTIES_IFACE)
                    # The template's GetUser adds a number to a text; logind answers the path.
                    self.logind_mock.AddMethod('org.freedesktop.login1.Manager', 'GetUser', 'u', 'o',
                                               'ret = "/org/freedesktop/login1/user/%d" % args[0]')
                    expected = "the user's display session"
                self.start_bridge()
                self.out.wait('session %s (%s)' % (SESSION_PATH, expected))
                self.bridge.terminate()
                self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)

    def test_the_session_bus_going_away_stops_it_with_1(self):
        pid, address = self.private_bus('session')
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=address)
        self.start_bridge(env=env)
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.bridge.wait(timeout=DEADLINE), 1)
        self.assertTrue(self.err.having('the session bus went away: stopping'))
        self.out.wait('stopped')

    def test_the_system_bus_going_away_leaves_the_rest_running(self):
        pid, address = self.private_bus('system')
        env = dict(self.env, DBUS_SYSTEM_BUS_ADDRESS=address)
        self.start_bridge(env=env, inhibitor=False)
        self.out.wait('logind: not on the system bus')
        os.kill(pid, signal.SIGTERM)
        self.out.wait('the system bus went away')
        log = self.start_player('late')
        self.out.wait('player org.mpris.MediaPlayer2.late Playing')
        self.assertIsNone(self.bridge.poll())
        self.bridge.terminate()
        self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)
        self.assertEqual(self.calls(log), [])

    def test_a_bad_config_file_is_refused_with_its_line(self):
        self.write_config('[bridge]\nresume = true\n\n[transitions]\nlock = sometimes\n')
        result = subprocess.run(program('dormivo-bridge'), env=self.env, capture_output=True,
                                timeout=DEADLINE)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b'bridge.conf:5: lock', result.stderr)

    def test_status_reports_what_it_finds(self):
        self.start_player('one')
        bluez = self.start_bluez()
        self.connect_a2dp(bluez)
        result = subprocess.run(program('dormivo-bridge') + ['--status'], env=self.env,
                                capture_output=True, timeout=DEADLINE)
        text = result.stdout.decode()
        self.assertEqual(result.returncode, 0, text)
        self.assertIn('config: none (the defaults)', text)
        self.assertIn('logind: present; session ' + SESSION_PATH, text)
        self.assertIn('bluez: present; 1 device; A2DP connected', text)
        self.assertIn('player: org.mpris.MediaPlayer2.one Playing', text)
        self.assertIn('sound server: missing', text)

    def test_status_without_a_session_bus_exits_1(self):
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS='unix:path=' + os.path.join(self.work, 'no-bus'))
        result = subprocess.run(program('dormivo-bridge') + ['--status'], env=env, capture_output=True,
                                timeout=DEADLINE)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b'session bus: missing', result.stdout)


class CommandLineTest(unittest.TestCase):
    def run_bridge(self, *args):
        return subprocess.run(program('dormivo-bridge') + list(args), capture_output=True,
                              timeout=DEADLINE)

    def test_help_version_and_a_bad_option(self):
        result = self.run_bridge('--help')
        self.assertEqual(result.returncode, 0)
        for option in (b'--config', b'--library', b'--status', b'--version'):
            self.assertIn(option, result.stdout)
        result = self.run_bridge('--version')
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout.decode(),
                         r'^dormivo-bridge \(Dormivo\) \d+\.\d+\.\d+\nLicence: MIT <https://spdx.org/licenses/MIT.html>\n$')
        result = self.run_bridge('--colour')
        self.assertEqual(result.returncode, 2)
        self.assertIn(b'see dormivo-bridge --help', result.stderr)

    def test_a_missing_config_file_given_by_name_is_refused(self):
        result = self.run_bridge('--config', '/nonexistent/bridge.conf')
        self.assertEqual(result.returncode, 1)
        self.assertIn(b'cannot read /nonexistent/bridge.conf', result.stderr)


class UnitFileTest(unittest.TestCase):
    """The shipped user unit, as systemd itself reads it. systemd-analyze exits 0 on some
    errors, so any output at all fails the test."""

    def test_the_user_unit_verifies_without_a_word(self):
        analyze = shutil.which('systemd-analyze')
        if analyze is None:
            self.skipTest('systemd-analyze is not installed')
        source = os.environ.get('DORMIVO_SOURCE_DIR', os.path.join(HERE, '..', '..'))
        unit = os.path.join(source, 'tools', 'dormivo-bridge', 'dormivo-bridge.service')
        with tempfile.TemporaryDirectory() as home:
            # The unit starts %h/.local/bin/dormivo-bridge: a home of its own holds the one built.
            os.makedirs(os.path.join(home, '.local', 'bin'))
            os.symlink(os.path.join(BIN, 'dormivo-bridge'), os.path.join(home, '.local', 'bin', 'dormivo-bridge'))
            env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': home, 'XDG_RUNTIME_DIR': home,
                   'XDG_CONFIG_HOME': os.path.join(home, '.config')}
            result = subprocess.run([analyze, 'verify', '--user', unit], env=env, capture_output=True, timeout=60,
                                    cwd=home)
        words = (result.stdout + result.stderr).decode(errors='replace').strip()
        self.assertEqual(words, '')
        self.assertEqual(result.returncode, 0)


if __name__ == '__main__':
    unittest.main(verbosity=2)
