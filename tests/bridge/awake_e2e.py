#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""End to end, on the buses and mocks of bridge_e2e: the idle inhibitor that keeps the machine
awake while a player plays on unattended (through the bridge's decoder module), with each way
it ends; and the pause when the Bluetooth audio device goes while a player plays."""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_e2e  # noqa: E402
from bridge_e2e import DEADLINE, LOGIN1, program, wait_until  # noqa: E402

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
        self.out.wait("keep-alive: the library's call of this cycle")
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
        self.out.wait("keep-alive: the library's call of this cycle", 2)
        self.out.wait('Pause org.mpris.MediaPlayer2.one done')
        self.assertEqual(self.idle_inhibitors(), [])
        self.assertEqual(len(self.out.having('idle inhibitor taken')), 1, self.out.all())

    def a2dp_connected_then_gone(self, config, **player):
        """Player one and the bridge with config; an A2DP device connects (which sends nothing)
        and disconnects. The player's log."""
        self.write_config(config)
        log = self.start_player('one', **player)
        bluez = self.start_bluez()
        self.start_bridge(players=['one'])
        self.connect_a2dp(bluez)
        self.out.wait('Bluetooth 4')
        self.assertEqual(self.calls(log), [], 'a connect sends nothing')
        bluez.DisconnectDevice('hci0', '11:22:33:44:55:66')
        return log

    def test_the_bluetooth_audio_device_going_pauses_at_once_and_nothing_resumes_it(self):
        # Attended, with resume on: the pause is not the cycle's, and the unlock plays nothing.
        log = self.a2dp_connected_then_gone('[bridge]\nresume = true\n')
        self.out.wait('noisy: the Bluetooth audio device went while a player plays: pausing')
        wait_until('Paused', lambda: self.status_of('one') == 'Paused')
        self.lock()
        self.cycle_done()
        self.assertEqual([c.split()[0] for c in self.calls(log)], ['Pause'])

    def test_a_lock_while_the_noisy_pause_is_on_its_way_neither_pauses_again_nor_resumes(self):
        # The player answers 2 s late and says Playing until then: the cycle's pause finds a
        # Pause on its way, and the unlock has nothing of its own to play again.
        log = self.a2dp_connected_then_gone('[bridge]\nresume = true\nplayer-timeout-ms = 4000\n', reply_delay_ms=2000)
        self.out.wait('noisy: the Bluetooth audio device went while a player plays: pausing')
        self.lock()
        self.out.wait('callback 1 PAUSE_STATE')
        self.assertEqual(self.status_of('one'), 'Playing', 'the Pause is still on its way')
        wait_until('Paused', lambda: self.status_of('one') == 'Paused')
        self.cycle_done()
        self.bridge.terminate()
        self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)
        self.assertEqual([c.split()[0] for c in self.calls(log) if not c.startswith('Pause answered')], ['Pause'])
        self.assertEqual(self.out.having('Play '), [])

    def test_a_disconnect_sends_nothing_when_nothing_plays_or_noisy_is_off(self):
        for config, status in [('', 'Paused'), ('[bridge]\nnoisy = off\n', 'Playing')]:
            with self.subTest(config=config, status=status):
                log = self.a2dp_connected_then_gone(config, status=status)
                self.out.wait('Bluetooth 0')
                self.bridge.terminate()
                self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)
                self.assertEqual(self.calls(log), [])
                self.assertEqual(self.out.having('noisy:'), [])
                self.tearDown()
                self.setUp()

    def test_the_timeline_shows_the_players_lane_the_inhibitors_and_the_accessories(self):
        svg = os.path.join(self.env['DORMIVO_ROOT'], 'awake.svg')
        log = self.start_player('one')
        bluez = self.start_bluez()
        self.start_bridge('--timeline', svg, players=['one'])
        self.connect_a2dp(bluez)
        self.out.wait('Bluetooth 4')
        self.lock()
        wait_until('the idle inhibitor', lambda: self.idle_inhibitors() != [])
        bluez.DisconnectDevice('hci0', '11:22:33:44:55:66')
        self.out.wait('Pause org.mpris.MediaPlayer2.one done')
        self.cycle_done()
        self.bridge.send_signal(signal.SIGTERM)
        self.assertEqual(self.bridge.wait(timeout=DEADLINE), 0)
        with open(svg, encoding='utf-8') as f:
            text = f.read()
        for part in ['>players<', '>inhibitors<', '>Pause one<', '>Pause one done<',
                     '>no resume: resume = false (the default)<', '>idle inhibitor: %s<' % BT_WHY,
                     '>sleep inhibitor (delay)<', 'released: the Bluetooth audio device went',
                     '>Bluetooth audio connected<', '>no Bluetooth audio<',
                     '>unattended: kept playing: A2DP<']:
            self.assertIn(part, text)
        # The library's own lines only when asked for.
        self.assertNotIn('>library<', text)
        self.assertNotIn('Message=0x', text)
        self.assertNotIn('>Bluetooth = 4<', text)
        self.assertEqual(self.calls(log)[0].split()[0], 'Pause')
        converter = shutil.which('rsvg-convert')
        if converter is None:
            self.skipTest('rsvg-convert is not installed (librsvg2-bin)')
        png = svg[:-4] + '.png'
        subprocess.run([converter, '-o', png, svg], check=True)
        # In the picture: the players' lane, with marks in its ink.
        top = float(re.search(r'<rect x="0" y="([0-9.]+)" width="[0-9.]+" height="([0-9.]+)" fill="#eaf6f6"/>',
                              text).group(1))
        width, rows = read_png(png)
        lane = rows[int(top) + 2:int(top) + 90]
        self.assertTrue(any(pixel(row, x) == (0xea, 0xf6, 0xf6) for row in lane for x in range(0, 20)))
        self.assertGreater(sum(1 for row in lane for x in range(140, width) if pixel(row, x) == (0x0b, 0x6e, 0x6e)),
                           20)

    def test_help_says_nothing_is_resumed_by_default_and_how_to_turn_it_on(self):
        result = subprocess.run(program('dormivo-bridge') + ['--help'], capture_output=True, timeout=DEADLINE)
        self.assertEqual(result.returncode, 0)
        words = ' '.join(result.stdout.decode().split())
        self.assertIn('Nothing is resumed by default', words)
        self.assertIn('put resume = true under [bridge] in the config file', words)


def read_png(path):
    """(width, rows of pixels as RGBA bytes) of an 8-bit RGB or RGBA PNG as rsvg-convert writes it."""
    with open(path, 'rb') as f:
        data = f.read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    at, idat, width, height, bpp = 8, b'', 0, 0, 4
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b'IHDR':
            width, height, depth, colour = struct.unpack('>IIBB', body[:10])
            assert depth == 8 and colour in (2, 6), 'not 8-bit RGB or RGBA'
            bpp = 4 if colour == 6 else 3
        elif kind == b'IDAT':
            idat += body
        at += 12 + length
    raw, stride, rows = zlib.decompress(idat), width * bpp, []
    previous = bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xff
            elif kind == 2:
                line[i] = (line[i] + b) & 0xff
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xff
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xff
        if bpp == 3:
            rows.append(b''.join(bytes(line[x * 3:x * 3 + 3]) + b'\xff' for x in range(width)))
        else:
            rows.append(bytes(line))
        previous = line
    return width, rows


def pixel(row, x):
    return tuple(row[x * 4:x * 4 + 3])


# The cases of bridge_e2e run there, not again here.
for _name in [n for n in dir(bridge_e2e.BridgeTest) if n.startswith('test_')]:
    setattr(AwakeTest, _name, None)

if __name__ == '__main__':
    unittest.main(verbosity=2)
