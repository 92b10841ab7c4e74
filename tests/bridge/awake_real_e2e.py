#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""The idle inhibitor and the pause when the headphones go, with real software: mpv with
mpv-mpris, and the headphone port of a real PulseAudio Bluetooth card (real_session's
connect_headphones); logind and BlueZ are dbusmock's."""
import unittest

import players_e2e
from bridge_support import BridgeProcess, wait_until

HEADPHONES_WHY = 'playing through headphones'


class AwakeWithRealPlayersTest(players_e2e.RealPlayerTest):
    """On RealPlayerTest's session: its buses, logind, lock and unlock."""

    def start(self, config=''):
        """PulseAudio with Bluetooth, the headphones connected, mpv playing, then the bridge."""
        self.session.pulseaudio(bluetooth=True)
        self.env['PULSE_SERVER'] = self.session.pulse.server
        self.session.connect_headphones()
        self.mpv = self.session.mpv()
        self.mpv.wait_status('Playing')
        self.start_bridge(config, players=[self.mpv])
        self.out.wait('HeadSet 1')

    def idle_inhibitors(self):
        rows = self.logind.ListInhibitors(dbus_interface='org.freedesktop.login1.Manager')
        return [(str(r[0]), str(r[2]), str(r[3])) for r in rows if r[1] == 'dormivo-bridge' and 'idle' in r[0]]

    def bridge_calls(self, method):
        return [line for line in self.out.all() if line == '%s %s' % (method, self.mpv.name)]

    def test_playing_on_through_the_headphones_holds_the_idle_inhibitor_until_they_go(self):
        self.start('[bridge]\nresume = true\n')
        self.lock()
        self.out.wait("keep-alive: the library's call of this cycle")
        wait_until('the idle inhibitor', lambda: self.idle_inhibitors() == [('idle', HEADPHONES_WHY, 'block')])
        self.assertEqual(self.mpv.status(), 'Playing')
        self.assertEqual(self.bridge_calls('Pause'), [])
        # The headphones go while mpv plays: paused at once, and the machine may idle again.
        self.session.disconnect_headphones()
        self.mpv.wait_status('Paused')
        # One device, seen as both the headphone port and the Bluetooth audio device, which go in
        # either order: the pause comes with the first, the hold ends with the second.
        noisy = self.out.wait('noisy: the ')[0]
        self.assertIn(noisy, ['noisy: the headphones went while a player plays: pausing',
                              'noisy: the Bluetooth audio device went while a player plays: pausing'])
        released = self.out.wait('idle inhibitor released (the ')[0]
        self.assertIn(released, ['idle inhibitor released (the headphones went)',
                                 'idle inhibitor released (the Bluetooth audio device went)'])
        wait_until('no idle inhibitor', lambda: self.idle_inhibitors() == [])
        # Never played again by the bridge, resume or not.
        self.unlock()
        self.out.wait('callback 4 UNTOGGLE_STATE')
        self.out.wait('Pause %s done' % self.mpv.name)
        self.assertEqual(self.bridge_calls('Play'), [])
        self.assertEqual(self.mpv.status(), 'Paused')
        self.assertEqual(len(self.bridge_calls('Pause')), 1, self.out.all())

    def test_the_user_pausing_the_player_releases_the_idle_inhibitor(self):
        self.start()
        self.lock()
        wait_until('the idle inhibitor', lambda: self.idle_inhibitors() == [('idle', HEADPHONES_WHY, 'block')])
        self.mpv.call('Pause')
        self.out.wait('idle inhibitor released (no player plays)')
        wait_until('no idle inhibitor', lambda: self.idle_inhibitors() == [])
        # Played again by the user in the same cycle: held again.
        self.mpv.call('Play')
        wait_until('the idle inhibitor again', lambda: self.idle_inhibitors() == [('idle', HEADPHONES_WHY, 'block')])

    def test_with_noisy_off_the_headphones_going_sends_nothing(self):
        self.start('[bridge]\nnoisy = off\n')
        self.session.disconnect_headphones()
        self.out.wait('HeadSet 0')
        self.assertEqual(self.mpv.status(), 'Playing')
        self.assertEqual(self.bridge_calls('Pause'), [])
        self.assertEqual(self.out.having('noisy:'), [])


# The cases of players_e2e run there, not again here.
for _name in [n for n in dir(players_e2e.RealPlayerTest) if n.startswith('test_')]:
    setattr(AwakeWithRealPlayersTest, _name, None)

if __name__ == '__main__':
    unittest.main(verbosity=2)
