#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""The real bridge with real players (mpv with mpv-mpris, VLC, playerctld) and a real
PulseAudio, each test on buses of its own (real_session.RealSession); logind and BlueZ are
dbusmock's. The players report late and under several names: these cases are why the bridge
decides from what a player shows when it asks, not from the last report it heard."""
import os
import unittest

import dbus

from bridge_support import BridgeProcess
from real_session import RealSession

LOGIN1 = 'org.freedesktop.login1'
SESSION_PATH = '/org/freedesktop/login1/session/c1'


class RealPlayerTest(unittest.TestCase):
    def setUp(self):
        self.session = RealSession()
        self.addCleanup(self.session.close)
        _, self.logind = self.session.logind()
        self.env = dict(self.session.env, DORMIVO_ROOT=os.path.join(self.session.work, 'root'))
        self.bridge = None

    def tearDown(self):
        if self.bridge is not None:
            self.assertEqual(self.bridge.stop(), 0, self.bridge.err.all()[-10:])

    def start_bridge(self, config='', players=()):
        if config:
            folder = os.path.join(self.env['XDG_CONFIG_HOME'], 'dormivo')
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, 'bridge.conf'), 'w') as f:
                f.write(config)
        self.bridge = BridgeProcess([], self.env)
        self.out = self.bridge.out
        self.out.wait('ready pid=')
        self.out.wait('inhibitor taken')
        for player in players:
            self.out.wait('player %s Playing' % player.name)
        return self.bridge

    def session_object(self):
        return self.session.system_bus.connection.get_object(LOGIN1, SESSION_PATH)

    def lock(self):
        self.session_object().Lock(dbus_interface='org.freedesktop.login1.Session')

    def unlock(self):
        self.session_object().Unlock(dbus_interface='org.freedesktop.login1.Session')

    def prepare_for_sleep(self, start):
        self.logind.EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep', 'b', [dbus.Boolean(start)])

    def calls(self, method, player):
        """The bridge's calls of method on player, by any of its names."""
        return [line for line in self.out.all() if line.split()[:1] == [method] and len(line.split()) == 2 and
                line.split()[1] in player.names()]

    def players(self, kinds):
        made = [getattr(self.session, kind)() for kind in kinds]
        for player in made:
            player.wait_status('Playing')
        return made

    # --- the cases ---

    def test_lock_pauses_each_player_once(self):
        made = self.players(('mpv',))
        self.start_bridge(players=made)
        self.lock()
        for player in made:
            player.wait_status('Paused')
        self.out.wait('callback 1 PAUSE_STATE')
        self.unlock()
        self.out.wait('callback 4 UNTOGGLE_STATE')
        for player in made:
            self.assertEqual(len(self.calls('Pause', player)), 1, self.out.all())

    def test_the_headphones_of_a_real_sound_server_keep_the_music_playing(self):
        (mpv,) = self.players(('mpv',))
        self.session.pulseaudio(bluetooth=True)
        self.env['PULSE_SERVER'] = self.session.pulse.server
        self.start_bridge(players=(mpv,))
        self.out.wait('sound server: connected')
        self.session.connect_headphones()
        self.out.wait('HeadSet 1')
        self.lock()
        self.unlock()
        self.out.wait('callback 4 UNTOGGLE_STATE')
        self.assertEqual(mpv.status(), 'Playing')
        self.assertEqual(self.calls('Pause', mpv), [])
        self.session.disconnect_headphones()
        self.out.wait('HeadSet 0')


if __name__ == '__main__':
    unittest.main(verbosity=2)
