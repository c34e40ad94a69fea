"""A private X session for driving the real program: Xvfb, a session bus, the accessibility bus
and a window manager, each started and awaited on its own readiness signal and stopped by its id.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A test killed outright must not leave an X server or a bus behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_until(condition, timeout=10.0, what="condition", interval=0.02):
    """Polls condition() until it returns something truthy and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        # Signals of the accessibility bus are delivered from the default main context.
        while GLib.MainContext.default().iteration(False):
            pass
        time.sleep(interval)


class XSession:
    """Xvfb with, optionally, openbox and the accessibility stack. Use as a context manager."""

    def __init__(self, accessibility=True, window_manager=True, screen="1920x1200x24", root=None):
        self.accessibility = accessibility
        # A system root the X server and the processes spawned in_root run in, through chroot.
        # The session's folder must be at the same path there (see RootView).
        self.root = root
        self.window_manager = window_manager
        self.screen = screen
        self.token = "corvatch-e2e-" + uuid.uuid4().hex
        self.folder = tempfile.mkdtemp(prefix="corvatch-e2e-")
        self._processes = []
        self.env = {}
        self.session_bus = None
        self.a11y_bus = None

    # ---- life ----------------------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        runtime = os.path.join(self.folder, "run")
        home = os.path.join(self.folder, "home")
        os.mkdir(runtime, 0o700)
        os.mkdir(home, 0o700)
        self.env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "LANG": "C.UTF-8",
            "CORVATCH_E2E_SESSION": self.token,
        }
        # A sanitizer build reads its settings (suppressions, leak checks) from these.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self._start_xvfb()
        if self.accessibility:
            self._start_session_bus()
            self._start_accessibility_bus()
        if self.window_manager:
            self._start_window_manager()

    def stop(self):
        for process in reversed(self._processes):
            self.end(process)
        self._processes.clear()
        # The accessibility launcher forks a bus daemon of its own that is not our child.
        for pid in self._marked_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)

    def _marked_processes(self):
        marker = ("CORVATCH_E2E_SESSION=" + self.token).encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as environ:
                    if marker in environ.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def spawn(self, argv, env=None, in_root=False, **options):
        """Starts a process in the session, in the session's root if asked; it is stopped by its
        id when the session ends."""
        prepare = _die_with_parent
        if in_root and self.root:
            root, cwd = self.root, options.get("cwd") or "/"

            def prepare():
                _die_with_parent()
                # Popen changes folder before this runs: change again, under the new root.
                os.chroot(root)
                os.chdir(cwd)
        process = subprocess.Popen(argv, env=env or self.env, preexec_fn=prepare, **options)
        self._processes.append(process)
        return process

    def end(self, process, grace=3.0):
        """Stops one process by its id: SIGTERM, then SIGKILL."""
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream:
                stream.close()
        if process in self._processes:
            self._processes.remove(process)

    # ---- the parts -------------------------------------------------------------------------

    def _start_xvfb(self):
        ready, written = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(written), "-screen", "0", self.screen,
                    "-nolisten", "tcp", "-noreset"],
                   in_root=True, pass_fds=(written,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(written)
        with os.fdopen(ready) as reader:
            display = reader.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display

    def _start_session_bus(self):
        address = "unix:path=" + os.path.join(self.folder, "bus")
        daemon = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                             "--address=" + address], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
        printed = daemon.stdout.readline().decode().strip()
        if not printed:
            raise RuntimeError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = printed
        self.session_bus = Gio.DBusConnection.new_for_address_sync(
            printed, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def _start_accessibility_bus(self):
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                   env=dict(self.env, GSETTINGS_BACKEND="memory"),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def bus_address():
            try:
                reply = self.session_bus.call_sync(
                    "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NO_AUTO_START, 1000, None)
                return reply.unpack()[0]
            except GLib.Error:
                return None

        address = wait_until(bus_address, what="the accessibility bus")
        self.session_bus.call_sync(
            "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))),
            None, Gio.DBusCallFlags.NONE, 2000, None)
        self.a11y_bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.spawn(["/usr/libexec/at-spi2-registryd"],
                   env=dict(self.env, AT_SPI_BUS_ADDRESS=address, GSETTINGS_BACKEND="memory"),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.bus_name_has_owner("org.a11y.atspi.Registry"),
                   what="the accessibility registry")

    def bus_name_has_owner(self, name):
        reply = self.a11y_bus.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]

    def process_of(self, bus_name):
        reply = self.a11y_bus.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", GLib.Variant("(s)", (bus_name,)), GLib.VariantType("(u)"),
            Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]

    def _start_window_manager(self):
        self.spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: "window id #" in self.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False),
            what="the window manager")

    # ---- X tools -----------------------------------------------------------------------------

    def run(self, argv, check=True, timeout=10, input=None):
        """Runs an X client in the session to its end and returns its output."""
        result = subprocess.run(argv, env=self.env, capture_output=True, timeout=timeout,
                                input=input, preexec_fn=_die_with_parent)
        if check and result.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed ({result.returncode}): {result.stderr.decode()}")
        return result.stdout.decode(errors="replace")

    def screenshot(self, path, window=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.run(["import", "-window", window or "root", path], timeout=30)
