#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""A media player on the session bus for the bridge's tests: org.mpris.MediaPlayer2.Player
with PlaybackStatus, CanPause and CanPlay, whose calls are written to a log file, one line a
call. On Pause it also writes how many delay inhibitors of dormivo-bridge logind holds at that
moment. --hang: Pause is never answered. --reply-delay-ms N: Pause is answered N ms later,
and the inhibitors held then are written too."""
import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PLAYER = 'org.mpris.MediaPlayer2.Player'
PATH = '/org/mpris/MediaPlayer2'


def held_inhibitors():
    try:
        system = dbus.SystemBus()
        logind = system.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
        rows = logind.ListInhibitors(dbus_interface='org.freedesktop.login1.Manager')
        return sum(1 for r in rows if r[1] == 'dormivo-bridge' and r[3] == 'delay')
    except dbus.DBusException:
        return -1


class Player(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.args = args
        self.props = {'PlaybackStatus': args.status, 'CanPause': dbus.Boolean(not args.cannot_pause),
                      'CanPlay': dbus.Boolean(True), 'CanControl': dbus.Boolean(True)}
        self.hung = []
        self.log = open(args.log, 'a', buffering=1)

    def note(self, text):
        self.log.write(text + '\n')

    def set_status(self, status):
        self.props['PlaybackStatus'] = status
        self.PropertiesChanged(PLAYER, {'PlaybackStatus': status}, [])

    @dbus.service.method(PLAYER, async_callbacks=('reply', 'error'))
    def Pause(self, reply, error):
        self.note('Pause held=%d' % held_inhibitors())
        if self.args.hang:
            self.hung.append(reply)  # never answered
            return
        if self.args.reply_delay_ms:
            def answer():
                self.note('Pause answered held=%d' % held_inhibitors())
                self.set_status('Paused')
                reply()
                return False
            GLib.timeout_add(self.args.reply_delay_ms, answer)
            return
        self.set_status('Paused')
        reply()

    @dbus.service.method(PLAYER)
    def Play(self):
        self.note('Play')
        self.set_status('Playing')

    @dbus.service.method(PLAYER)
    def PlayPause(self):
        self.note('PlayPause')
        self.set_status('Paused' if self.props['PlaybackStatus'] == 'Playing' else 'Playing')

    @dbus.service.method(PLAYER)
    def Stop(self):
        self.note('Stop')
        self.set_status('Stopped')

    # The user's own actions, which do not count as calls of the bridge.
    @dbus.service.method('org.dormivo.Test', in_signature='s')
    def UserSets(self, status):
        self.set_status(status)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.props[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.props if interface == PLAYER else {}

    @dbus.service.signal(dbus.PROPERTIES_IFACE, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--name', required=True)
    parser.add_argument('--status', default='Playing')
    parser.add_argument('--log', required=True)
    parser.add_argument('--hang', action='store_true')
    parser.add_argument('--cannot-pause', action='store_true')
    parser.add_argument('--reply-delay-ms', type=int, default=0)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus, args)
    name = dbus.service.BusName('org.mpris.MediaPlayer2.' + args.name, bus)
    print('ready', flush=True)
    GLib.MainLoop().run()
    del name, player


if __name__ == '__main__':
    sys.exit(main())
