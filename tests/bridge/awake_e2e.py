#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""End to end, on the buses and mocks of bridge_e2e: the idle inhibitor that keeps the machine
awake while a player plays on unattended (through the bridge's decoder module), with each way
it ends; and the pause when the Bluetooth audio device goes while a player plays."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_e2e  # noqa: E402
from bridge_e2e import DEADLINE, LOGIN1, wait_until  # noqa: E402

BT_WHY = 'playing through Bluetooth audio'
SWITCH_WHY = 'playing on while unattended (EnableUnattendedNotPause)'


class AwakeTest(bridge_e2e.BridgeTest):
    def idle_inhibitors(self):
        manager = self.system.get_object(LOGIN1, '/org/freedesktop/login1')
        rows = manager.ListInhibitors(dbus_interface='org.freedesktop.login1.Manager')
        return [(str(r[0]), str(r[2]), str(r[3])) for r in rows if r[1] == 'dormivo-bridge' and 'idle' in r[0]]

    def playing_on_a2dp(self, config=''):
        """A player plays, an A2DP device is connected, the session is locked: the library keeps
        playback going and the bridge holds the idle inhibitor."""
        if config:
            self.write_config(config)
        log = self.start_player('one')
        bluez = self.start_bluez()
        self.start_bridge(players=['one'])
        self.connect_a2dp(bluez)
        self.out.wait('Bluetooth 4')
        self.lock()
        self.out.wait('keep-alive: the library keeps playback going unattended')
        wait_until('the idle inhibitor', lambda: self.idle_inhibitors() == [('idle', BT_WHY, 'block')])
        self.out.wait('idle inhibitor taken (%s)' % BT_WHY)
        return log, bluez

    def test_the_idle_inhibitor_is_held_while_a_player_plays_on_and_each_end_releases_it(self):
        cases = [
            ('the resume', lambda log, bluez: self.unlock()),
            ('no player plays', lambda log, bluez: self.user_sets('one', 'Paused')),
            ('the Bluetooth audio device went', lambda log, bluez: bluez.DisconnectDevice('hci0', '11:22:33:44:55:66')),
            ('stopping', lambda log, bluez: self.bridge.send_signal(signal.SIGTERM)),
        ]
        for why, end in cases:
            with self.subTest(why=why):
                log, bluez = self.playing_on_a2dp()
                self.assertEqual(self.calls(log), [], 'the library kept it playing')
                end(log, bluez)
                self.out.wait('idle inhibitor released (%s)' % why)
                wait_until('no idle inhibitor', lambda: self.idle_inhibitors() == [])
                self.bridge.terminate()
                self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)
                self.assertEqual(len(self.out.having('idle inhibitor released')), 1, self.out.all())
                self.tearDown()
                self.setUp()

    def test_the_switch_keeps_it_awake_too_and_a_pause_by_the_library_does_not(self):
        log = self.start_player('one')
        self.reg('add', r'HKLM\Software\ZNK\DirectShow', '-v', 'EnableUnattendedNotPause', '-t', 'REG_DWORD',
                 '-d', '1')
        self.start_bridge(players=['one'])
        self.lock()
        wait_until('the idle inhibitor', lambda: self.idle_inhibitors() == [('idle', SWITCH_WHY, 'block')])
        self.cycle_done()
        wait_until('no idle inhibitor', lambda: self.idle_inhibitors() == [])
        # The switch off: the next lock pauses, and nothing keeps the machine awake.
        self.reg('add', r'HKLM\Software\ZNK\DirectShow', '-v', 'EnableUnattendedNotPause', '-t', 'REG_DWORD',
                 '-d', '0')
        self.lock()
        self.out.wait('callback 1 PAUSE_STATE')
        self.out.wait('keep-alive: the library keeps playback going unattended', 2)
        self.out.wait('Pause org.mpris.MediaPlayer2.one done')
        self.assertEqual(self.idle_inhibitors(), [])
        self.assertEqual(len(self.out.having('idle inhibitor taken')), 1, self.out.all())

    def test_the_bluetooth_audio_device_going_pauses_at_once_and_nothing_resumes_it(self):
        # Attended, with resume on: the pause is not the cycle's, and the unlock plays nothing.
        self.write_config('[bridge]\nresume = true\n')
        log = self.start_player('one')
        bluez = self.start_bluez()
        self.start_bridge(players=['one'])
        self.connect_a2dp(bluez)
        self.out.wait('Bluetooth 4')
        self.assertEqual(self.calls(log), [], 'a connect sends nothing')
        bluez.DisconnectDevice('hci0', '11:22:33:44:55:66')
        self.out.wait('noisy: the Bluetooth audio device went while a player plays: pausing')
        wait_until('Paused', lambda: self.status_of('one') == 'Paused')
        self.lock()
        self.cycle_done()
        self.assertEqual([c.split()[0] for c in self.calls(log)], ['Pause'])

    def test_a_disconnect_sends_nothing_when_nothing_plays_or_noisy_is_off(self):
        for config, status in [('', 'Paused'), ('[bridge]\nnoisy = off\n', 'Playing')]:
            with self.subTest(config=config, status=status):
                self.write_config(config)
                log = self.start_player('one', status=status)
                bluez = self.start_bluez()
                self.start_bridge(players=['one'])
                self.connect_a2dp(bluez)
                self.out.wait('Bluetooth 4')
                bluez.DisconnectDevice('hci0', '11:22:33:44:55:66')
                self.out.wait('Bluetooth 0')
                self.bridge.terminate()
                self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)
                self.assertEqual(self.calls(log), [])
                self.assertEqual(self.out.having('noisy:'), [])
                self.tearDown()
                self.setUp()


# The cases of bridge_e2e run there, not again here.
for _name in [n for n in dir(bridge_e2e.BridgeTest) if n.startswith('test_')]:
    setattr(AwakeTest, _name, None)

if __name__ == '__main__':
    unittest.main(verbosity=2)
