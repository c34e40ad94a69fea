#!/usr/bin/python3
"""The portable archive: built with cpack and unpacked into a fresh folder, the program runs from
there and keeps its files beside itself; and it runs in fresh Debian 12 and Debian testing roots
that hold only what any X11 desktop has (made by desktop-root): no Qt, ICU, Abseil, libmnl or
Japanese font. Testing has newer versions of every library the archive takes from
the machine, which Debian 12 cannot show.

Makes the fresh roots first (or takes them from the cache), then runs itself again in a private
network and mount namespace (tests/in-netns), as root or, for anyone else, as root of a user
namespace of their own.

Environment: CPACK (the cpack command), CPACK_CONFIG (the build's CPackConfig.cmake),
CORVATCH_SOURCE (the source tree), CORVATCH_E2E_ARTIFACTS (screenshots and logs), and optionally
CORVATCH_ROOT_CACHE (where the fresh root is kept between runs).
"""

import configparser
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import unittest

# No bytecode caches in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from program import Program  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402  (loaded for the version xsession asks)

# CTest passes the project's version, the one CMakeLists.txt gives.
TITLE = "Corvatch v" + os.environ["CORVATCH_VERSION"]

ICON_SIZES = (16, 32, 48, 64, 128, 256)
ARTIFACTS = os.environ.get("CORVATCH_E2E_ARTIFACTS", "")
ALL_PORTS = "調査するポート：すべて"
# The fresh roots: Debian 12, whose libraries the archive carries, and the next release.
SUITES = ("bookworm", "testing")
archive = None
archive_folder = None


def setUpModule():
    global archive, archive_folder
    archive_folder = tempfile.mkdtemp(prefix="corvatch-archive-out-")
    subprocess.run([os.environ["CPACK"], "--config", os.environ["CPACK_CONFIG"],
                    "-B", archive_folder], check=True, capture_output=True)
    archives = glob.glob(os.path.join(archive_folder, "corvatch-*.tar.gz"))
    if len(archives) != 1:
        raise AssertionError(f"cpack made {archives}")
    archive = archives[0]
    with tarfile.open(archive) as packed:
        unpacked = sum(member.size for member in packed.getmembers())
    # The figures the README gives.
    print(f"\narchive {os.path.basename(archive)}: {os.path.getsize(archive) / 1e6:.1f} MB packed, "
          f"{unpacked / 1e6:.1f} MB unpacked", file=sys.stderr)


def tearDownModule():
    if archive_folder:
        subprocess.run(["rm", "-rf", archive_folder])


class ArchiveTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="corvatch-archive-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])

    def unpack(self, into="unpacked"):
        unpacked = os.path.join(self.work, into)
        with tarfile.open(archive) as packed:
            packed.extractall(unpacked)
        (top,) = os.listdir(unpacked)
        return os.path.join(unpacked, top)

    def test_unpacked_program_runs_there_and_keeps_its_files_beside_itself(self):
        top = self.unpack()
        program = os.path.join(top, "corvatch")
        self.assertTrue(os.access(program, os.X_OK))
        expected = ["share/applications/corvatch.desktop", "share/install-desktop-entry",
                    "qt.conf", "fonts/ipagp.ttf", "lib/plugins/platforms/libqxcb.so",
                    "lib/libQt6Core.so.6", "lib/libxkbcommon.so.0", "lib/libxkbcommon-x11.so.0",
                    "lib/libicuuc.so.72", "lib/libmnl.so.0", "licenses/libqt6core6.txt",
                    "licenses/common/LGPL-3", "licenses/common/Apache-2.0",
                    "licenses/common/LGPL-2.1"] + [
            f"share/icons/hicolor/{size}x{size}/apps/corvatch.png" for size in ICON_SIZES]
        if os.path.exists(os.path.join(os.environ["CORVATCH_SOURCE"], "README.md")):
            expected.append("README.md")
        for name in expected:
            self.assertTrue(os.path.isfile(os.path.join(top, name)), name + " is missing")
        # Every bundled library comes with its package's licence.
        self.assertTrue(glob.glob(os.path.join(top, "licenses/libabsl*.txt")))
        self.assertTrue(glob.glob(os.path.join(top, "licenses/libicu*.txt")))

        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(top, "share/applications/corvatch.desktop"), encoding="utf-8")
        self.assertEqual(entry["Desktop Entry"]["Exec"], "corvatch")
        self.assertEqual(entry["Desktop Entry"]["Icon"], "corvatch")

        with XSession(accessibility=False, window_manager=False) as session:
            # Started from elsewhere: the files belong beside the program, not in the cwd.
            process = session.spawn([program], env=dict(session.env, QT_QPA_PLATFORM="xcb"),
                                    cwd=self.work, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            wait_until(lambda: process.poll() is not None or session.run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(process.pid), "--name",
                 "^" + re.escape(TITLE) + "$"], check=False).strip(), what="the window to show")
            self.assertIsNone(process.poll(), "the program ended on its own")
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(10), 0)
            session.end(process)

        settings = configparser.ConfigParser()
        self.assertTrue(settings.read(os.path.join(top, "corvatch.INI")), "no INI beside it")
        self.assertEqual(dict(settings["Form"]), {"width": "745", "height": "315", "cbx1": "0"})
        with open(os.path.join(top, "portlist.txt"), "rb") as port_list:
            self.assertEqual(port_list.read(), b"")
        self.assertEqual(sorted(os.listdir(self.work)), ["unpacked"])

    def test_menu_entry_for_the_user_names_the_program_where_it_is(self):
        """share/install-desktop-entry writes the user's menu entry and icons for the folder it is
        in, whatever its path holds, and takes them away again with --remove."""
        data = os.path.join(self.work, "data")
        env = dict(os.environ, XDG_DATA_HOME=data, HOME=os.path.join(self.work, "home"))
        entry = os.path.join(data, "applications/corvatch.desktop")
        icons = [os.path.join(data, f"icons/hicolor/{size}x{size}/apps/corvatch.png")
                 for size in ICON_SIZES]
        place = os.path.join(self.work, "unpacked")
        os.makedirs(place)
        top = self.unpack(os.path.join("unpacked", "first"))
        # Every character that Exec's quoting or the file's string escapes treat apart, in folders
        # whose names also hold spaces and Japanese.
        for folder in ('My Apps/道具 "引用" `x` $HOME \\n \\ end', "My Apps/ポート 100%"):
            with self.subTest(folder=folder):
                moved = os.path.join(place, folder)
                os.makedirs(os.path.dirname(moved), exist_ok=True)
                os.rename(top, moved)
                top = moved
                program = os.path.join(top, "corvatch")
                made = subprocess.run([os.path.join(top, "share/install-desktop-entry")], env=env,
                                      capture_output=True, text=True)
                self.assertEqual(made.returncode, 0, made.stderr)
                for size, icon in zip(ICON_SIZES, icons):
                    with open(icon, "rb") as installed, open(os.path.join(
                            top, f"share/icons/hicolor/{size}x{size}/apps/corvatch.png"), "rb") as shipped:
                        self.assertEqual(installed.read(), shipped.read())
                validated = subprocess.run(["desktop-file-validate", entry], capture_output=True,
                                           text=True)
                self.assertEqual((validated.returncode, validated.stdout), (0, ""))

                # GLib's own reading of the entry: its string escapes undone by the key file,
                # the quoting by the shell-like parser, and each "%%" made "%" as a launch does.
                keys = GLib.KeyFile()
                keys.load_from_file(entry, GLib.KeyFileFlags.NONE)
                _, argv = GLib.shell_parse_argv(keys.get_string("Desktop Entry", "Exec"))
                self.assertEqual([word.replace("%%", "%") for word in argv], [program])
                self.assertEqual(keys.get_string("Desktop Entry", "TryExec"), program)
                self.assertEqual(keys.get_string("Desktop Entry", "Icon"), "corvatch")
                if "%" in folder:
                    # GLib looks for the program under the path with "%%" still in it, and
                    # leaves such an entry out: the script says so.
                    self.assertIn('"%"', made.stderr)
                else:
                    app = Gio.DesktopAppInfo.new_from_filename(entry)
                    self.assertIsNotNone(app, "GLib leaves the entry out")
                    self.assertEqual(app.get_name(), "Corvatch")
                    _, argv = GLib.shell_parse_argv(app.get_commandline())
                    self.assertEqual(argv, [program])

        removed = subprocess.run([os.path.join(top, "share/install-desktop-entry"), "--remove"],
                                 env=env, capture_output=True, text=True)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual([path for path in [entry] + icons if os.path.exists(path)], [])

    def test_runs_on_a_fresh_debian_12_desktop(self):
        self.runs_on_a_fresh_desktop("bookworm")

    def test_runs_on_a_fresh_debian_testing_desktop(self):
        self.runs_on_a_fresh_desktop("testing")

    def runs_on_a_fresh_desktop(self, suite):
        """Without Qt, ICU, Abseil, libmnl or a Japanese font, and with the release's own
        xkbcommon, which the carried one stands in for."""
        made = "CORVATCH_DESKTOP_ROOT_" + suite
        self.assertIn(made, os.environ, f"the fresh {suite} root could not be made: "
                      + os.environ.get("CORVATCH_ROOT_ERROR_" + suite, ""))
        root = RootView(os.environ[made])
        self.addCleanup(root.close)
        for unwanted in ("libQt6*", "libicu*", "libabsl_*", "libmnl*"):
            self.assertEqual(glob.glob(root.path("/usr/lib/x86_64-linux-gnu/" + unwanted)), [])
        self.assertEqual(glob.glob(root.path("/usr/share/fonts/*/*")),
                         glob.glob(root.path("/usr/share/fonts/truetype/dejavu")),
                         "the root has a font other than DejaVu")

        top = self.unpack()
        root.share(self.work)
        # A sanitizer build reads its suppressions from where its options say: a copy in the
        # shared folder stands in for each file.
        sanitizer_options = {}
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            def copy(match):
                copied = os.path.join(self.work, name + "-" + os.path.basename(match.group(2)))
                shutil.copy(match.group(2), copied)
                return match.group(1) + "suppressions=" + copied
            if name in os.environ:
                sanitizer_options[name] = re.sub(r"(^|:)suppressions=([^:]+)", copy, os.environ[name])
        loopback = socket.create_server(("127.0.0.1", 0))
        client = socket.create_connection(loopback.getsockname())
        served, _ = loopback.accept()
        self.addCleanup(lambda: [end.close() for end in (served, client, loopback)])
        port = loopback.getsockname()[1]

        session = XSession(window_manager=False, root=root.top)
        root.share(session.folder)
        with session:
            program = Program(session, None, top, env=sanitizer_options, in_root=True)
            self.addCleanup(program.stop)
            program.start()
            # Every library the archive carries is taken from it, as is the X11 plugin.
            with open(f"/proc/{program.process.pid}/maps") as maps:
                mapped = {line.split(None, 5)[5].strip() for line in maps if "/" in line}
            # (Paths in the maps are as this process sees them, through the root's view.)
            carried = root.path(os.path.join(top, "lib"))
            taken = {os.path.basename(path): path for path in mapped if ".so" in path}
            for name in os.listdir(carried):
                if name in taken:
                    self.assertEqual(taken[name], os.path.join(carried, name))
            self.assertIn(os.path.join(carried, "plugins/platforms/libqxcb.so"), mapped)
            self.assertIn(os.path.join(carried, "libQt6Core.so.6"), mapped)

            program.click(program.control("radio button", "すべて"))
            wait_until(lambda: program.panels()[0] == ALL_PORTS, what="all ports")
            program.click(program.control("push button", "調査"))
            wait_until(lambda: program.panels()[3] == "調査回数 1", what="the survey")
            rows = program.grid.rows()[1:]
            self.assertIn(["新規接続", "127.0.0.1", "localhost", str(port),
                           str(client.getsockname()[1])], rows)

            # The status texts are set in IPAPGothic: their ink is as wide as the same text set
            # in the bundled font, where missing glyphs would draw boxes of another width.
            screenshot = self.screenshot(session, f"fresh-{suite}-root")
            panel = program.window.find("status bar").find_all("label")[0]
            shown = ink_width(screenshot, panel.extents)
            expected = int(subprocess.run(
                ["convert", "-font", os.path.join(top, "fonts/ipagp.ttf"), "-density", "72",
                 "-pointsize", "12", f"label:{ALL_PORTS}", "-trim", "-format", "%w", "info:"],
                capture_output=True, check=True, text=True).stdout)
            self.assertLessEqual(abs(shown - expected), 3, f"ink {shown} px, set alone {expected} px")

            program.click(program.control("menu item", "バージョン情報"))
            box = wait_until(lambda: next((child for child in program.app.children
                                           if child.role in ("alert message", "dialog")
                                           and child.name == "バージョン情報" and child.showing),
                                          None),
                             what="the About box")
            x, y, w, h = box.find(name="Corvatch").extents
            colours = session.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}",
                                   "-format", "%k", "info:"])
            self.screenshot(session, f"fresh-{suite}-root-about")
            self.assertGreater(int(colours), 4, "the About box shows its picture")
            program.key("Return")
            wait_until(lambda: not box.showing, what="the About box to close")

            program.click(program.control("menu item", "終了"))
            self.assertEqual(program.wait_for_exit(), 0)

        with open(os.path.join(top, "corvatch.INI"), "rb") as settings:
            self.assertEqual(settings.read(), b"[Form]\r\nWidth=745\r\nHeight=315\r\nCBX1=1\r\n")
        with open(os.path.join(top, "portlist.txt"), "rb") as port_list:
            self.assertEqual(port_list.read(), b"")

    def screenshot(self, session, what):
        folder = ARTIFACTS or self.work
        path = os.path.join(folder, f"archive-{what}.png")
        session.screenshot(path)
        return path


def ink_width(screenshot, extents):
    """The width of the ink inside a sunken panel at extents (x, y, width, height)."""
    x, y, w, h = extents
    return int(subprocess.run(
        ["convert", screenshot, "-crop", f"{w - 4}x{h - 4}+{x + 2}+{y + 2}", "+repage", "-trim",
         "-format", "%w", "info:"], capture_output=True, check=True, text=True).stdout)


class RootView:
    """A read-only view of a system root, with this machine's /proc and /dev, fresh /tmp and
    /run, and folders of this machine shown at their own paths in it. Mounted in this process's
    mount namespace, which tests/in-netns makes private; close() takes the mounts down again.
    (Root of a user namespace may show /proc but not mount a new one.)"""

    def __init__(self, root):
        self.top = tempfile.mkdtemp(prefix="corvatch-root-")
        self._mount("--bind", root, self.top)
        self._mount("-o", "remount,bind,ro", self.top)
        self._mount("--rbind", "/proc", self.path("/proc"))
        self._mount("--rbind", "/dev", self.path("/dev"))
        self._mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", self.path("/tmp"))
        self._mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.path("/run"))
        os.makedirs(self.path(f"/run/user/{os.getuid()}"), 0o700)
        self._mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", self.path("/dev/shm"))

    def path(self, inside):
        return self.top + inside

    def share(self, folder):
        """Shows a folder of this machine at the same path in the root."""
        os.makedirs(self.path(folder), exist_ok=True)
        self._mount("--bind", folder, self.path(folder))

    def _mount(self, *args):
        subprocess.run(["mount", *args], check=True, capture_output=True)

    def close(self):
        # Never removed recursively: the view holds the cached root and the shared folders. The
        # whole tree is detached at once: in a user namespace the machine's mounts under /proc
        # and /dev are locked to their parent and cannot be unmounted one by one.
        subprocess.run(["umount", "--lazy", self.top], check=False)
        os.rmdir(self.top)


def make_desktop_roots():
    """Makes the fresh roots, or takes them from the cache, side by side, and says where they
    are, in this process's network namespace: Debian's archive is out of the private namespace's
    reach."""
    makers = {suite: subprocess.Popen([os.path.join(HERE, "desktop-root"), suite],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
              for suite in SUITES}
    for suite, maker in makers.items():
        made, error = maker.communicate()
        if maker.returncode == 0:
            os.environ["CORVATCH_DESKTOP_ROOT_" + suite] = made.strip()
        else:
            os.environ["CORVATCH_ROOT_ERROR_" + suite] = error


if __name__ == "__main__":
    if "CORVATCH_ARCHIVE_IN_NETNS" not in os.environ:
        make_desktop_roots()
        os.environ["CORVATCH_ARCHIVE_IN_NETNS"] = "1"
        in_netns = os.path.join(os.environ["CORVATCH_SOURCE"], "tests", "in-netns")
        os.execv(in_netns, [in_netns, sys.executable, os.path.abspath(__file__)])
    unittest.main(verbosity=2)
