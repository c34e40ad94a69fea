#!/usr/bin/python3
"""The portable archive: built with cpack, unpacked into a fresh folder, the program runs from
there, and SIGTERM saves its settings beside it as a close would.

Environment: CPACK (the cpack command), CPACK_CONFIG (the build's CPackConfig.cmake),
CORVATCH_SOURCE (the source tree).
"""

import configparser
import glob
import os
import re
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest

# No bytecode caches in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from xsession import XSession, wait_until  # noqa: E402

# CTest passes the project's version, the one CMakeLists.txt gives.
TITLE = "Corvatch v" + os.environ["CORVATCH_VERSION"]

ICON_SIZES = (16, 32, 48, 64, 128, 256)


class PortableArchiveTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="corvatch-archive-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])

    def unpack(self):
        subprocess.run([os.environ["CPACK"], "--config", os.environ["CPACK_CONFIG"],
                        "-B", os.path.join(self.work, "out")], check=True, capture_output=True)
        archives = glob.glob(os.path.join(self.work, "out", "corvatch-*.tar.gz"))
        self.assertEqual(len(archives), 1)
        unpacked = os.path.join(self.work, "unpacked")
        with tarfile.open(archives[0]) as archive:
            archive.extractall(unpacked)
        (top,) = os.listdir(unpacked)
        return os.path.join(unpacked, top)

    def test_unpacked_program_runs_there_and_keeps_its_files_beside_itself(self):
        top = self.unpack()
        program = os.path.join(top, "corvatch")
        self.assertTrue(os.access(program, os.X_OK))
        expected = ["share/applications/corvatch.desktop"] + [
            f"share/icons/hicolor/{size}x{size}/apps/corvatch.png" for size in ICON_SIZES]
        if os.path.exists(os.path.join(os.environ["CORVATCH_SOURCE"], "README.md")):
            expected.append("README.md")
        for name in expected:
            self.assertTrue(os.path.isfile(os.path.join(top, name)), name + " is missing")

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
        self.assertEqual(sorted(set(os.listdir(self.work)) - {"out"}), ["unpacked"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
