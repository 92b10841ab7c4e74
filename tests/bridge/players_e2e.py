#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""The real bridge with real players (mpv with mpv-mpris, VLC, playerctld) and a real
PulseAudio, each test on buses of its own (real_session.RealSession); logind and BlueZ are
dbusmock's. The players report late and under several names: these cases are why the bridge
decides from what a player shows when it asks, not from the last report it heard."""
import os
import time
import unittest

import dbus

from bridge_support import BridgeProcess, wait_until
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
            player.wait_playing()
        return made

    # --- the cases ---

    def test_lock_pauses_each_player_once_and_unlock_plays_it_again(self):
        # VLC has two names and playerctld mirrors one of them: one call per player, none to
        # the proxy.
        mpv, vlc = self.players(('mpv', 'vlc'))
        proxy = self.session.playerctld()
        self.start_bridge('[bridge]\nresume = true\n', players=(mpv, vlc))
        self.out.wait('player %s: a proxy of other players, left alone' % proxy.name)
        self.out.wait('the same player as %s' % vlc.name)
        self.lock()
        for player in (mpv, vlc):
            player.wait_status('Paused')
            self.out.wait('player %s paused at ' % player.name)
        self.unlock()
        for player in (mpv, vlc):
            player.wait_status('Playing')
            self.out.wait('Play %s done' % player.name)
        for player in (mpv, vlc):
            self.assertEqual(len(self.calls('Pause', player)), 1, self.out.all())
            self.assertEqual(len(self.calls('Play', player)), 1, self.out.all())
        self.assertEqual([line for line in self.out.all() if line.endswith(proxy.name)], [])

    def test_a_resume_before_the_players_report_still_plays_them(self):
        # mpv reports Paused tens of ms after it answered Pause, and a freshly started VLC
        # first reports a stale Playing: an unlock or a wake at once must not go by the
        # reports.
        for end in ('unlock', 'wake'):
            with self.subTest(end=end):
                mpv, vlc = self.players(('mpv', 'vlc'))
                try:
                    self.start_bridge('[bridge]\nresume = true\n', players=(mpv, vlc))
                    if end == 'unlock':
                        self.lock()
                        self.unlock()
                    else:
                        self.prepare_for_sleep(True)
                        self.out.wait('inhibitor released after')
                        self.prepare_for_sleep(False)
                    self.out.wait('callback 4 UNTOGGLE_STATE')
                    for player in (mpv, vlc):
                        self.out.wait('Play %s done' % player.name)
                        player.wait_status('Playing')
                finally:
                    self.assertEqual(self.bridge.stop(), 0)
                    self.bridge = None
                    mpv.stop()
                    vlc.stop()

    def test_the_users_own_pause_during_the_lock_is_never_undone(self):
        # Two presses 31 ms apart while locked: mpv sends one Paused and never Playing; the
        # position tells that it played.
        mpv, vlc = self.players(('mpv', 'vlc'))
        self.start_bridge('[bridge]\nresume = true\n', players=(mpv, vlc))
        self.lock()
        before = {}
        for player in (mpv, vlc):
            self.out.wait('player %s paused at ' % player.name)
            before[player.name] = player.position_us()
        mpv.call('PlayPause')
        time.sleep(0.031)
        mpv.call('PlayPause')
        # VLC may act on a quick pair only after both (it then never plays): played until its
        # clock moves, then paused.
        vlc.call('Play')
        wait_until('VLC to play', lambda: vlc.position_us() != before[vlc.name])
        vlc.call('Pause')
        for player in (mpv, vlc):
            wait_until('%s to have played' % player.name,
                       lambda p=player: p.status() == 'Paused' and p.position_us() != before[p.name])
        self.unlock()
        self.out.wait('callback 4 UNTOGGLE_STATE')
        for player in (mpv, vlc):
            self.out.wait('Play %s: not sent, the player is the user\'s' % player.name)
            self.assertEqual(player.status(), 'Paused')
            self.assertEqual(self.calls('Play', player), [])

    def test_play_pause_goes_once_to_a_player_of_two_names(self):
        # Two PlayPause calls on VLC (one per name) cancel out: it would play on.
        (vlc,) = self.players(('vlc',))
        self.session.playerctld()
        self.start_bridge('[bridge]\ntoggle = play-pause\n', players=(vlc,))
        self.session_object().UpdateProperties('org.freedesktop.login1.Session', {'IdleHint': dbus.Boolean(True)},
                                               dbus_interface='org.freedesktop.DBus.Mock')
        self.out.wait('PlayPause %s done' % vlc.name)
        vlc.wait_status('Paused')
        self.assertEqual(len(self.calls('PlayPause', vlc)), 1, self.out.all())

    def test_a_player_started_while_locked_is_paused_and_resumed_with_the_others(self):
        (mpv,) = self.players(('mpv',))
        self.start_bridge('[bridge]\nresume = true\n', players=(mpv,))
        self.lock()
        mpv.wait_status('Paused')
        vlc = self.session.vlc()
        self.out.wait('player %s came playing while the pause holds: pausing it' % vlc.name)
        vlc.wait_status('Paused')
        self.out.wait('player %s paused at ' % vlc.name)
        # Played by the user later in the same lock: that play is theirs, and is kept.
        mpv.call('Play')
        mpv.wait_status('Playing')
        time.sleep(0.2)
        self.assertEqual(len(self.calls('Pause', mpv)), 1, self.out.all())
        self.unlock()
        vlc.wait_status('Playing')
        self.out.wait('Play %s: not needed, it plays' % mpv.name)
        self.assertEqual(len(self.calls('Pause', vlc)), 1, self.out.all())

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
