# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""Real software on buses of a test's own: a system and a session bus (dbus-daemon with configs
written here), mpv with its MPRIS plug-in, VLC (as an unprivileged user when the test runs as
root, since VLC refuses root), playerctld, and a PulseAudio whose Bluetooth module finds a
headphone through dbusmock's bluez5 template. Nothing here touches the machine's own buses or
sound server.

    session = RealSession()          # its own folder and both buses
    mpv = session.mpv()              # playing a tone, on the session bus
    mpv.wait_status('Playing')
    session.close()                  # everything it started, in reverse order

A program that is not installed skips the test that asks for it (unittest.SkipTest, naming the
Debian package); ./build.sh installs all of them."""
import fcntl
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

import dbus
import dbus.bus

from bridge_support import DEADLINE, wait_until
MPRIS_PREFIX = 'org.mpris.MediaPlayer2.'
MPRIS_PATH = '/org/mpris/MediaPlayer2'
MPRIS_PLAYER = 'org.mpris.MediaPlayer2.Player'
MPV_MPRIS = '/usr/lib/mpv-mpris/mpris.so'
DBUSMOCK_PYTHON = '/usr/bin/python3'  # the one with gi and dbus, whatever python3 PATH finds first
# VLC refuses to run as root: as root, the tests run it as this system user (made when missing).
PLAYER_USER = 'dormivo-player'

A2DP_SOURCE = '0000110a-0000-1000-8000-00805f9b34fb'
A2DP_SINK = '0000110b-0000-1000-8000-00805f9b34fb'
# Major class audio/video, minor class headphones, services rendering and audio.
HEADPHONES_CLASS = 0x240418
# SBC at 44.1 kHz joint stereo, 16 blocks, 8 sub-bands, loudness, bitpool 2..53.
SBC_CONFIGURATION = (0x21, 0x15, 2, 53)
MOCK_IFACE = 'org.freedesktop.DBus.Mock'
TEST_IFACE = 'org.dormivo.Test'


def need(program, package):
    """The path of an installed program; the test is skipped, saying why, when it is absent."""
    path = shutil.which(program) if not os.path.isabs(program) else (program if os.path.exists(program) else None)
    if path is None:
        raise unittest.SkipTest('%s is not installed (Debian package %s; ./build.sh installs it)' % (program, package))
    return path


def player_user():
    """(uid, gid) to run VLC as: this process's own unless it is root; as root, the system user
    PLAYER_USER, made under a lock when it is missing (tests run in parallel)."""
    if os.getuid() != 0:
        return os.getuid(), os.getgid()
    with open('/tmp/dormivo-player-user.lock', 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            entry = pwd.getpwnam(PLAYER_USER)
        except KeyError:
            subprocess.run([need('useradd', 'passwd'), '--system', '--user-group', '--no-create-home',
                            '--home-dir', '/nonexistent', '--shell', '/usr/sbin/nologin', PLAYER_USER],
                           check=True, stdout=subprocess.DEVNULL)
            entry = pwd.getpwnam(PLAYER_USER)
    return entry.pw_uid, entry.pw_gid


class Bus:
    """A dbus-daemon of the test's own, of type 'system' or 'session', that any user may join
    (VLC runs as another user)."""

    def __init__(self, kind, folder):
        os.makedirs(folder, mode=0o755, exist_ok=True)
        self.kind = kind
        conf = os.path.join(folder, kind + '.conf')
        with open(conf, 'w') as f:
            f.write('<busconfig><type>%s</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>'
                    '<policy context="default"><allow user="*"/><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % (kind, folder))
        out = subprocess.check_output(['dbus-daemon', '--fork', '--print-address=1', '--print-pid=1',
                                       '--config-file=' + conf], universal_newlines=True).split()
        self.address, self.pid = out[0], int(out[1])
        self.connection = dbus.bus.BusConnection(self.address)
        self._bus = self.connection.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')

    def call(self, method, *args):
        return self._bus.get_dbus_method(method, 'org.freedesktop.DBus')(*args)

    def names(self):
        return [str(n) for n in self.call('ListNames')]

    def has(self, name):
        return bool(self.call('NameHasOwner', name))

    def owner(self, name):
        return str(self.call('GetNameOwner', name))

    def pid_of(self, name):
        return int(self.call('GetConnectionUnixProcessID', name))

    def unique_name_of(self, pid):
        """The unique name of the first connection of process pid, or None."""
        for name in self.names():
            if name.startswith(':'):
                try:
                    if self.pid_of(name) == pid:
                        return name
                except dbus.DBusException:
                    pass  # it left meanwhile
        return None

    def stop(self):
        try:
            self.connection.close()
        except Exception:  # pylint: disable=broad-except
            pass
        try:
            os.kill(self.pid, 15)
        except ProcessLookupError:
            pass


class Player:
    """A real MPRIS player: its process, its bus names, and what it reports."""

    def __init__(self, session, process, kind):
        self.session = session
        self.process = process
        self.kind = kind
        self.pid = process.pid
        self.name = None  # the first org.mpris.MediaPlayer2.* name it owns

    def names(self):
        """Every org.mpris.MediaPlayer2.* name that this process's connections own."""
        bus = self.session.session_bus
        found = []
        for name in bus.names():
            if name.startswith(MPRIS_PREFIX):
                try:
                    if bus.pid_of(name) == self.pid:
                        found.append(name)
                except dbus.DBusException:
                    pass
        return sorted(found)

    def _object(self):
        return self.session.session_bus.connection.get_object(self.name, MPRIS_PATH, introspect=False)

    def get(self, prop):
        return self._object().Get(MPRIS_PLAYER, prop, dbus_interface=dbus.PROPERTIES_IFACE)

    def status(self):
        return str(self.get('PlaybackStatus'))

    def position_us(self):
        return int(self.get('Position'))

    def call(self, method):
        """A method of the MPRIS player interface (Play, Pause, PlayPause, Stop), as a user's
        media key or playerctl calls it."""
        self._object().get_dbus_method(method, MPRIS_PLAYER)()

    def wait_status(self, status, timeout=DEADLINE):
        wait_until('%s to be %s' % (self.name, status), lambda: self._status_or_none() == status, timeout)

    def wait_playing(self, timeout=DEADLINE):
        """Until it says Playing and its position has moved: a player that has just started says
        Playing before its clock runs (VLC stays at 0 for a while)."""
        self.wait_status('Playing', timeout)
        start = self.position_us()
        wait_until('%s\'s position to move' % self.name, lambda: self.position_us() != start, timeout)

    def _status_or_none(self):
        try:
            return self.status()
        except dbus.DBusException:
            return None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class PulseAudio:
    """A headless PulseAudio of the test's own on a socket in the session's folder."""

    def __init__(self, process, socket_path):
        self.process = process
        self.socket = socket_path
        self.server = 'unix:' + socket_path

    def pactl(self, *args):
        env = dict(os.environ, PULSE_SERVER=self.server)
        return subprocess.run(['pactl'] + list(args), env=env, capture_output=True, timeout=DEADLINE,
                              check=True).stdout.decode()

    def sinks(self):
        """{sink name: its active port}, from pactl."""
        sinks, name = {}, None
        for line in self.pactl('list', 'sinks').splitlines():
            line = line.strip()
            if line.startswith('Name: '):
                name = line[len('Name: '):]
                sinks[name] = None
            elif line.startswith('Active Port: ') and name is not None:
                sinks[name] = line[len('Active Port: '):]
        return sinks


class RealSession:
    """A folder, a system bus and a session bus of the test's own, and the real programs started
    on them. close() ends everything it started, in reverse order, and removes the folder."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix='bridge-real-')
        # Reachable (not readable) by the player user: the buses, the tone and VLC's home are in it.
        os.chmod(self.work, 0o711)
        self._children = []  # (what, Popen), in the order started
        self._bluez = None
        self.pulse = None
        self.system_bus = Bus('system', os.path.join(self.work, 'system'))
        self.session_bus = Bus('session', os.path.join(self.work, 'session'))
        self.env = dict(os.environ)
        self.env.update({
            'DBUS_SYSTEM_BUS_ADDRESS': self.system_bus.address,
            'DBUS_SESSION_BUS_ADDRESS': self.session_bus.address,
            'XDG_RUNTIME_DIR': self._folder('runtime', 0o700),
            'HOME': self._folder('home', 0o700),
            'XDG_CONFIG_HOME': self._folder('config', 0o700),
            # No sound server of the machine's: pulseaudio() names the session's own.
            'PULSE_SERVER': 'unix:' + os.path.join(self.work, 'no-pulse'),
        })
        self.env.pop('DISPLAY', None)
        self.env.pop('WAYLAND_DISPLAY', None)
        self._tone = None

    def _folder(self, name, mode):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def _start(self, what, args, **kwargs):
        kwargs.setdefault('env', self.env)
        kwargs.setdefault('stdout', subprocess.DEVNULL)
        kwargs.setdefault('stderr', subprocess.DEVNULL)
        child = subprocess.Popen(args, **kwargs)  # pylint: disable=consider-using-with
        self._children.append((what, child))
        return child

    def close(self):
        for _, child in reversed(self._children):
            if child.poll() is None:
                child.terminate()
        for _, child in reversed(self._children):
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        self._children = []
        self.session_bus.stop()
        self.system_bus.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    # --- players ---

    def tone(self):
        """A two-second 440 Hz tone that anyone may read (the players loop it)."""
        if self._tone is None:
            sox = need('sox', 'sox')
            folder = self._folder('media', 0o755)
            self._tone = os.path.join(folder, 'tone.wav')
            subprocess.run([sox, '-n', '-r', '8000', '-c', '1', self._tone, 'synth', '2', 'sine', '440', 'vol', '0.1'],
                           check=True)
            os.chmod(self._tone, 0o644)
        return self._tone

    def _wait_for_name(self, player, timeout=DEADLINE):
        def found():
            if player.process.poll() is not None:
                raise AssertionError('%s exited with %s before it joined the bus' % (player.kind,
                                                                                     player.process.returncode))
            names = player.names()
            return names and names
        names = wait_until('%s on the session bus' % player.kind, found, timeout)
        player.name = names[0]
        return player

    def mpv(self, paused=False):
        """mpv with mpv-mpris, no audio device (--ao=null, which still plays in real time),
        looping the tone; its name is org.mpris.MediaPlayer2.mpv (the first one)."""
        mpv = need('mpv', 'mpv')
        plugin = need(MPV_MPRIS, 'mpv-mpris')
        tone = self.tone()
        args = [mpv, '--no-config', '--ao=null', '--vo=null', '--no-terminal', '--idle=no', '--loop-file=inf',
                '--script=' + plugin, tone]
        if paused:
            args.insert(1, '--pause')
        player = Player(self, self._start('mpv', args), 'mpv')
        return self._wait_for_name(player)

    def vlc(self):
        """VLC without an interface, controlled over D-Bus, no audio device; as root it runs as
        PLAYER_USER with a home and runtime folder of its own. It owns two names, on two
        connections: org.mpris.MediaPlayer2.vlc (when no other VLC has it) and
        org.mpris.MediaPlayer2.vlc.instance<PID>; name is the first."""
        cvlc = need('cvlc', 'vlc-bin')
        need('/usr/lib/%s/vlc/plugins/control/libdbus_plugin.so' % _multiarch(), 'vlc-plugin-base')
        tone = self.tone()
        uid, gid = player_user()
        home = self._folder('vlc-home', 0o700)
        os.chown(home, uid, gid)
        env = dict(self.env, HOME=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=os.path.join(home, '.config'),
                   XDG_CACHE_HOME=os.path.join(home, '.cache'), XDG_DATA_HOME=os.path.join(home, '.local'))
        args = [cvlc, '--intf', 'dummy', '--control', 'dbus', '--aout', 'adummy', '--no-video', '--loop', '--quiet',
                tone]
        kwargs = {'env': env, 'cwd': home}
        if uid != os.getuid():
            kwargs.update(user=uid, group=gid, extra_groups=[])
        player = Player(self, self._start('vlc', args, **kwargs), 'vlc')
        self._wait_for_name(player)
        # Its instance name comes last (the short one only when no other VLC has it).
        wait_until('VLC\'s instance name', lambda: any('.instance' in n for n in player.names()))
        player.name = min(player.names(), key=len)
        return player

    def playerctld(self):
        """playerctld, which mirrors the most recently active player under
        org.mpris.MediaPlayer2.playerctld."""
        program = need('playerctld', 'playerctl')
        player = Player(self, self._start('playerctld', [program]), 'playerctld')
        self._wait_for_name(player)
        player.name = MPRIS_PREFIX + 'playerctld'
        return player

    # --- mocks for what cannot run here ---

    def dbusmock(self, template, system_bus=True):
        """dbusmock's template on this session's bus: (process, its main object)."""
        import dbusmock  # pylint: disable=import-outside-toplevel
        module = dbusmock.mockobject.load_module(template)
        bus = self.system_bus if system_bus else self.session_bus
        args = [DBUSMOCK_PYTHON, '-m', 'dbusmock', '--template', template]
        if system_bus:
            args.insert(3, '--system')
        process = self._start('dbusmock ' + template, args)
        wait_until('%s on the bus' % module.BUS_NAME, lambda: bus.has(module.BUS_NAME))
        return process, bus.connection.get_object(module.BUS_NAME, module.MAIN_OBJ)

    def logind(self, session_id='c1'):
        """dbusmock's logind with one session of this user, session_id, whose GetSession answers
        as logind does (an unknown session is an error): (process, manager object)."""
        process, mock = self.dbusmock('logind')
        mock.AddMethod('org.freedesktop.login1.Manager', 'GetSession', 's', 'o',
                       'path = "/org/freedesktop/login1/session/" + args[0]\n'
                       'if path not in objects:\n'
                       '    raise dbus.exceptions.DBusException("No session", '
                       'name="org.freedesktop.login1.NoSuchSession")\n'
                       'ret = path')
        mock.AddSession(session_id, 'seat0', dbus.UInt32(os.getuid()), 'user', True)
        self.env['XDG_SESSION_ID'] = session_id
        return process, mock

    def bluez(self):
        """dbusmock's BlueZ with an adapter hci0 that offers A2DP in both directions."""
        if self._bluez is None:
            _, mock = self.dbusmock('bluez5')
            mock.AddAdapter('hci0', 'computer', dbus_interface='org.bluez.Mock')
            adapter = self.system_bus.connection.get_object('org.bluez', '/org/bluez/hci0')
            uuids = list(adapter.Get('org.bluez.Adapter1', 'UUIDs', dbus_interface=dbus.PROPERTIES_IFACE))
            adapter.UpdateProperties('org.bluez.Adapter1',
                                     {'UUIDs': dbus.Array(uuids + [A2DP_SOURCE, A2DP_SINK], signature='s')},
                                     dbus_interface=MOCK_IFACE)
            self._bluez = mock
        return self._bluez

    # --- the sound server ---

    def pulseaudio(self, bluetooth=False):
        """A PulseAudio of this session (one null sink; with bluetooth, module-bluez5-discover on
        this session's system bus, with BlueZ started first). Children that should use it get
        PULSE_SERVER=self.pulse.server (set in self.env from here on)."""
        program = need('pulseaudio', 'pulseaudio')
        modules = ['module-null-sink']
        if bluetooth:
            multiarch = _multiarch()
            found = [p for p in ('/usr/lib/pulse-%s/modules/module-bluez5-discover.so' % v
                                 for v in _pulse_versions()) if os.path.exists(p)]
            if not found:
                raise unittest.SkipTest('module-bluez5-discover is not installed (Debian package '
                                        'pulseaudio-module-bluetooth; ./build.sh installs it) [%s]' % multiarch)
            self.bluez()
            modules.append('module-bluez5-discover')
        folder = self._folder('pulse', 0o700)
        socket_path = os.path.join(folder, 'native')
        env = dict(self.env, HOME=folder, XDG_RUNTIME_DIR=folder, XDG_CONFIG_HOME=folder)
        env.pop('PULSE_SERVER', None)
        args = [program, '-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--log-target=stderr']
        for module in modules:
            args += ['-L', module]
        args += ['-L', 'module-native-protocol-unix socket=%s auth-anonymous=1' % socket_path]
        log = open(os.path.join(self.work, 'pulseaudio.log'), 'w')  # pylint: disable=consider-using-with
        process = self._start('pulseaudio', args, env=env, stderr=log)
        log.close()
        wait_until('the sound server', lambda: os.path.exists(socket_path) or process.poll() is not None)
        if process.poll() is not None:
            raise AssertionError('pulseaudio exited with %s: %s' % (process.returncode, self.pulseaudio_log()))
        self.pulse = PulseAudio(process, socket_path)
        self.env['PULSE_SERVER'] = self.pulse.server
        if bluetooth:
            adapter = self.system_bus.connection.get_object('org.bluez', '/org/bluez/hci0')
            wait_until('PulseAudio\'s A2DP endpoint', lambda: any(
                call[1] == 'RegisterEndpoint' and str(call[2][0]) == '/MediaEndpoint/A2DPSource/sbc'
                for call in adapter.GetCalls(dbus_interface=MOCK_IFACE)))
        return self.pulse

    def pulseaudio_log(self):
        with open(os.path.join(self.work, 'pulseaudio.log'), errors='replace') as f:
            return f.read()[-3000:]

    def connect_headphones(self, address='00:11:22:33:44:55', alias='Headphones'):
        """Bluetooth headphones connect as BlueZ does it: a Device1 of the headphones' class
        that offers an A2DP sink, a MediaTransport1 under it, and BlueZ's SetConfiguration call
        on PulseAudio's A2DP source endpoint (from BlueZ's own connection, so that PulseAudio
        acquires the transport from it). Waits until PulseAudio has the headphones' sink with a
        headphone port active; returns the sink's name."""
        if self.pulse is None:
            self.pulseaudio(bluetooth=True)
        mock = self.bluez()
        bus = self.system_bus.connection
        path = str(mock.AddDevice('hci0', address, alias, dbus_interface='org.bluez.Mock'))
        device = bus.get_object('org.bluez', path)
        device.UpdateProperties('org.bluez.Device1', {
            'UUIDs': dbus.Array([A2DP_SINK], signature='s'),
            'Class': dbus.UInt32(HEADPHONES_CLASS),
            'Icon': 'audio-headphones',
            'Paired': True,
            'Connected': True,
            'ServicesResolved': True,
        }, dbus_interface=MOCK_IFACE)
        transport = path + '/fd0'
        properties = {
            'Device': dbus.ObjectPath(path),
            'UUID': A2DP_SOURCE,
            'Codec': dbus.Byte(0),  # SBC
            'Configuration': dbus.Array([dbus.Byte(b) for b in SBC_CONFIGURATION], signature='y'),
            'State': 'idle',
            'Delay': dbus.UInt16(0),
            'Volume': dbus.UInt16(127),
        }
        # Acquire hands out one end of a socket pair (the mock keeps the other, never read:
        # PulseAudio's writes just wait); SetConfiguration is sent from the mock's connection.
        acquire = ('import socket\n'
                   'mine, far = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n'
                   'self.far_ends = getattr(self, "far_ends", []) + [far]\n'
                   'ret = (dbus.types.UnixFd(mine), dbus.UInt16(672), dbus.UInt16(672))\n'
                   'mine.close()\n')
        endpoint_call = ('self.connection.call_async(args[0], "/MediaEndpoint/A2DPSource/sbc", '
                         '"org.bluez.MediaEndpoint1", "%s", %s, %s, lambda *a: self.log("%s answered"), '
                         'lambda e: self.log("%s failed: %%s" %% e))\n')
        mock.AddObject(transport, 'org.bluez.MediaTransport1', properties, [
            ('Acquire', '', 'hqq', acquire),
            ('TryAcquire', '', 'hqq', acquire),
            ('Release', '', '', ''),
        ], dbus_interface=MOCK_IFACE)
        transport_object = bus.get_object('org.bluez', transport)
        transport_object.AddMethod(
            TEST_IFACE, 'SetConfiguration', 's', '',
            endpoint_call % ('SetConfiguration', '"oa{sv}"',
                             '(dbus.ObjectPath(self.path), self.GetAll("org.bluez.MediaTransport1"))',
                             'SetConfiguration', 'SetConfiguration'),
            dbus_interface=MOCK_IFACE)
        transport_object.AddMethod(
            TEST_IFACE, 'ClearConfiguration', 's', '',
            endpoint_call % ('ClearConfiguration', '"o"', '(dbus.ObjectPath(self.path),)', 'ClearConfiguration',
                             'ClearConfiguration'),
            dbus_interface=MOCK_IFACE)
        pulse_name = self.system_bus.unique_name_of(self.pulse.process.pid)
        transport_object.SetConfiguration(pulse_name, dbus_interface=TEST_IFACE)
        sink = 'bluez_sink.%s.a2dp_sink' % address.replace(':', '_')
        wait_until('the headphones\' sink with its headphone port (%s)' % self.pulseaudio_log()[-600:],
                   lambda: self.pulse.sinks().get(sink) == 'headphone-output')
        return sink

    def disconnect_headphones(self, address='00:11:22:33:44:55'):
        """The headphones go: BlueZ clears PulseAudio's configuration and the device is no longer
        connected. Waits until the sink has gone."""
        path = '/org/bluez/hci0/dev_' + address.replace(':', '_')
        bus = self.system_bus.connection
        pulse_name = self.system_bus.unique_name_of(self.pulse.process.pid)
        bus.get_object('org.bluez', path + '/fd0').ClearConfiguration(pulse_name, dbus_interface=TEST_IFACE)
        bus.get_object('org.bluez', path).UpdateProperties('org.bluez.Device1', {'Connected': False},
                                                           dbus_interface=MOCK_IFACE)
        sink = 'bluez_sink.%s.a2dp_sink' % address.replace(':', '_')
        wait_until('the headphones\' sink to go', lambda: sink not in self.pulse.sinks())


def _multiarch():
    try:
        return subprocess.check_output(['dpkg-architecture', '-qDEB_HOST_MULTIARCH'], universal_newlines=True,
                                       stderr=subprocess.DEVNULL).strip()
    except (OSError, subprocess.CalledProcessError):
        return {'x86_64': 'x86_64-linux-gnu', 'aarch64': 'aarch64-linux-gnu'}.get(os.uname().machine,
                                                                                  os.uname().machine + '-linux-gnu')


def _pulse_versions():
    try:
        return [d[len('pulse-'):] for d in os.listdir('/usr/lib') if d.startswith('pulse-')]
    except OSError:
        return []


if __name__ == '__main__':
    sys.exit('a module of the bridge tests; see players_e2e.py')
