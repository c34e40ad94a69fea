#!/usr/bin/python3
"""What the real program loads from beside itself, in a real X session: Qt plugins only from the
plugin folder its own qt.conf names (or the system's), never from its own folder or from a qt.conf
someone else put there; and the archive's launcher, which loads the program from lib/ beside
itself, loads nothing from there (and runs none of its code) unless lib/ is wholly its own.

Someone else is user OTHER, who owns what they plant in a sticky folder open to all (as /tmp is);
the program runs as this test's user (root). Needs real root to give files away.

Environment: CORVATCH_BINARY (the build's program), CORVATCH_BUILD (the build folder, to install
the archive's layout from), CORVATCH_PLANTED_INPUT_CONTEXT and CORVATCH_PLANTED_THEME (plugins
whose code leaves "planted-plugin-ran" in the folder above their plugin-type folder as they load),
CORVATCH_PLANTED_LIBRARY (a library whose constructor and IFUNC resolver leave lines in the file
CORVATCH_PLANTED_MARK names as it loads) and CORVATCH_PROGRAM_LIBRARY (the file name of the
program's library in the archive's lib/).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from xsession import XSession, wait_until  # noqa: E402

TITLE = "Corvatch v" + os.environ["CORVATCH_VERSION"]
OTHER = 4242
MARK = "planted-plugin-ran"
SYSTEM_XCB = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqxcb.so"
INPUT_CONTEXT = os.environ["CORVATCH_PLANTED_INPUT_CONTEXT"]
THEME = os.environ["CORVATCH_PLANTED_THEME"]
LIBRARY = os.environ["CORVATCH_PLANTED_LIBRARY"]
PROGRAM_LIBRARY = os.environ["CORVATCH_PROGRAM_LIBRARY"]
session = None
archive = None


def setUpModule():
    global session, archive
    if os.geteuid() != 0:
        raise unittest.SkipTest("giving files to another user needs root")
    probe = tempfile.mkdtemp(prefix="corvatch-chown-")
    try:
        os.chown(probe, OTHER, OTHER)
    except OSError:
        raise unittest.SkipTest("root here may not give files to another user (a user namespace)")
    finally:
        os.rmdir(probe)
    # The archive's layout: the launcher at the top, the program and its libraries in lib/.
    archive = tempfile.mkdtemp(prefix="corvatch-installed-")
    subprocess.run(["cmake", "--install", os.environ["CORVATCH_BUILD"], "--prefix", archive],
                   check=True, capture_output=True)
    session = XSession(accessibility=False, window_manager=False)
    session.start()


def tearDownModule():
    if session:
        session.stop()
    if archive:
        shutil.rmtree(archive, ignore_errors=True)


class Run:
    def __init__(self, returncode, log, shown, mapped):
        self.returncode, self.log, self.shown, self.mapped = returncode, log, shown, mapped


class ProgramFolderTest(unittest.TestCase):
    def folder(self, mode):
        path = tempfile.mkdtemp(prefix="corvatch-folder-")
        os.chmod(path, mode)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def shared_folder(self):
        return self.folder(0o1777)

    def plant(self, top, relative, source=None, text=None, owner=OTHER):
        """Puts a file at top/relative, with every folder made on the way, owned by `owner`."""
        path = os.path.join(top, relative)
        made = os.path.dirname(path)
        while not os.path.exists(made):
            made = os.path.dirname(made)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if source:
            shutil.copy(source, path)
        else:
            with open(path, "w") as file:
                file.write(text)
        # Only what this call made changes hands.
        step = os.path.dirname(path)
        while step != made:
            os.chown(step, owner, owner)
            step = os.path.dirname(step)
        os.chown(path, owner, owner)
        return path

    def run_program(self, program, **extra):
        log_path = program + ".log"
        env = dict(session.env, QT_QPA_PLATFORM="xcb", XDG_CURRENT_DESKTOP="GNOME", QT_DEBUG_PLUGINS="1", **extra)
        with open(log_path, "wb") as log:
            process = session.spawn([program], env=env, cwd=session.folder, stdout=log, stderr=log)
        mapped = set()

        def settled():
            if process.poll() is not None:
                return "ended"
            if session.run(["xdotool", "search", "--onlyvisible", "--pid", str(process.pid), "--name",
                            "^" + re.escape(TITLE) + "$"], check=False).strip():
                return "shown"
            return None
        state = wait_until(settled, timeout=30, what="the window, or the end")
        if state == "shown":
            with open(f"/proc/{process.pid}/maps") as maps:
                mapped = {line.split(None, 5)[5].strip() for line in maps if "/" in line}
            process.send_signal(signal.SIGTERM)
        returncode = process.wait(15)
        session.end(process)
        with open(log_path, encoding="utf-8", errors="replace") as log:
            text = log.read()
        os.unlink(log_path)
        return Run(returncode, text, state == "shown", mapped)

    def assertNotSearched(self, run, folder, but=None):
        """No plugin folder in `folder` was searched, but for those in `but`."""
        searched = re.findall(r'checking directory path "([^"]*)"', run.log)
        self.assertTrue(searched, "QT_DEBUG_PLUGINS shows no plugin search")
        self.assertEqual([path for path in searched if path.startswith(folder + "/")
                          and not (but and path.startswith(but + "/"))], [])

    def test_plain_build_in_a_shared_folder_loads_nothing_others_put_there(self):
        shared = self.shared_folder()
        program = os.path.join(shared, "corvatch")
        shutil.copy(os.environ["CORVATCH_BINARY"], program)
        # Where Qt looked before: the program's folder, and what a qt.conf beside it names.
        self.plant(shared, "platforminputcontexts/libcompose.so", INPUT_CONTEXT)
        self.plant(shared, "platformthemes/libgtk3.so", THEME)
        self.plant(shared, "qt.conf", text="[Paths]\nPrefix = .\nPlugins = theirs\n")
        self.plant(shared, "theirs/platforminputcontexts/libcompose.so", INPUT_CONTEXT)
        self.plant(shared, "theirs/platformthemes/libgtk3.so", THEME)

        run = self.run_program(program)
        self.assertTrue(run.shown, run.log[-3000:])
        self.assertEqual(run.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(shared, MARK)))
        self.assertFalse(os.path.exists(os.path.join(shared, "theirs", MARK)))
        self.assertNotSearched(run, shared)
        self.assertIn(SYSTEM_XCB, run.mapped)
        self.assertIn(shared + "/qt.conf is not the program's own", run.log)

    def test_own_qt_conf_names_the_plugin_folder_and_anything_foreign_in_it_drops_it(self):
        top = self.folder(0o755)
        program = os.path.join(top, "corvatch")
        shutil.copy(os.environ["CORVATCH_BINARY"], program)
        with open(os.path.join(top, "qt.conf"), "w") as conf:
            conf.write("[Paths]\nPrefix = .\nPlugins = lib/plugins\n")
        plugins = os.path.join(top, "lib/plugins")
        own_xcb = self.plant(plugins, "platforms/libqxcb.so", SYSTEM_XCB, owner=0)
        planted = self.plant(plugins, "platforminputcontexts/libcompose.so", INPUT_CONTEXT, owner=0)

        # The program's own: loaded, its code run (the fixture works), the system's never looked at.
        run = self.run_program(program)
        self.assertTrue(run.shown, run.log[-3000:])
        self.assertEqual(run.returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(plugins, MARK)))
        self.assertIn(own_xcb, run.mapped)
        self.assertNotIn(SYSTEM_XCB, run.mapped)
        self.assertNotSearched(run, os.path.dirname(os.path.dirname(SYSTEM_XCB)))
        os.unlink(os.path.join(plugins, MARK))

        # One entry that is not the program's own: the whole folder is left for the system's.
        spoilers = {
            "another owner": lambda: os.chown(planted, OTHER, OTHER),
            "writable by the group": lambda: os.chmod(planted, 0o664),
            "writable by others": lambda: os.chmod(os.path.dirname(planted), 0o757),
            "a link": lambda: (os.rename(planted, planted + ".real"), os.symlink(planted + ".real", planted)),
        }
        for name, spoil in spoilers.items():
            with self.subTest(name):
                spoil()
                run = self.run_program(program)
                self.assertTrue(run.shown, run.log[-3000:])
                self.assertEqual(run.returncode, 0)
                self.assertFalse(os.path.exists(os.path.join(plugins, MARK)))
                self.assertIn(SYSTEM_XCB, run.mapped)
                self.assertNotIn(own_xcb, run.mapped)
                self.assertIn(plugins + " is not the program's own", run.log)
                # Back to the program's own for the next row.
                if os.path.islink(planted):
                    os.unlink(planted)
                    os.rename(planted + ".real", planted)
                os.chown(planted, 0, 0)
                os.chmod(planted, 0o755)
                os.chmod(os.path.dirname(planted), 0o755)

    def test_archive_in_a_shared_folder_loads_its_own_plugin_and_nothing_planted(self):
        shared = self.shared_folder()
        # The archive's contents at the folder's top, the folder itself left open to all.
        self.unpack_archive(shared)
        self.plant(shared, "platforminputcontexts/libcompose.so", INPUT_CONTEXT)
        self.plant(shared, "platformthemes/libgtk3.so", THEME)

        run = self.run_program(os.path.join(shared, "corvatch"))
        self.assertTrue(run.shown, run.log[-3000:])
        self.assertEqual(run.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(shared, MARK)))
        self.assertNotSearched(run, shared, but=os.path.join(shared, "lib/plugins"))
        self.assertIn(os.path.join(shared, "lib/plugins/platforms/libqxcb.so"), run.mapped)
        self.assertIn(os.path.join(shared, "lib/libQt6Core.so.6"), run.mapped)
        self.assertIn(os.path.join(shared, "lib", PROGRAM_LIBRARY), run.mapped)
        # This machine has Qt and the rest as well: no library the archive carries is taken from
        # the system, not even one only the plugin needs.
        self.assertIn(os.path.join(shared, "lib/libQt6XcbQpa.so.6"), run.mapped)
        carried = os.listdir(os.path.join(shared, "lib"))
        self.assertEqual([path for path in run.mapped if not path.startswith(shared + "/") and any(
            os.path.basename(path) == name or os.path.basename(path).startswith(name + ".") for name in carried)], [])

    def test_archive_font_is_loaded_only_while_it_is_the_programs_own(self):
        top = self.folder(0o755)
        self.unpack_archive(top)
        # A desktop with DejaVu alone: the window font is wanted from fonts/.
        config = os.path.join(top, "fonts.conf")
        with open(config, "w") as conf:
            conf.write('<?xml version="1.0"?>\n<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir>'
                       f'<cachedir>{top}/fontconfig-cache</cachedir></fontconfig>\n')
        font = os.path.join(top, "fonts/ipagp.ttf")
        refused = font + " is not the program's own"
        for name, spoil in {"its own": None, "another owner's": lambda: os.chown(font, OTHER, OTHER),
                            "writable by the group": lambda: os.chmod(font, 0o664)}.items():
            with self.subTest(name):
                if spoil:
                    spoil()
                run = self.run_program(os.path.join(top, "corvatch"), FONTCONFIG_FILE=config)
                self.assertTrue(run.shown, run.log[-3000:])
                self.assertEqual(run.returncode, 0)
                self.assertEqual(refused in run.log, spoil is not None, run.log[-3000:])
                os.chown(font, 0, 0)
                os.chmod(font, 0o644)

    def unpack_archive(self, top):
        subprocess.run(["cp", "-a", *(os.path.join(archive, entry) for entry in os.listdir(archive)), top],
                       check=True)

    def test_launcher_asks_the_loader_for_nothing_beside_itself(self):
        dynamic = subprocess.run(["readelf", "--dynamic", "--wide", os.path.join(archive, "corvatch")],
                                 check=True, capture_output=True, text=True).stdout
        self.assertNotIn("RPATH", dynamic)
        self.assertNotIn("RUNPATH", dynamic)
        self.assertLessEqual(set(re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)),
                             {"libc.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libm.so.6"})

    def test_launcher_runs_no_code_from_a_lib_that_is_not_its_own(self):
        def their_lib(top):
            # Before anything of the archive's: a lib/ of theirs, with their library under the
            # name of the program's and of the first library the program needs.
            self.plant(top, "lib/" + PROGRAM_LIBRARY, LIBRARY)
            self.plant(top, "lib/libQt6Core.so.6", LIBRARY)

        def their_program(top):
            # lib/ is the user's, one file in it is not.
            self.unpack_archive(top)
            os.unlink(os.path.join(top, "lib", PROGRAM_LIBRARY))
            self.plant(top, "lib/" + PROGRAM_LIBRARY, LIBRARY)

        def their_plugin(top):
            # Deep down, where Qt would look for its X11 plugin.
            self.unpack_archive(top)
            os.unlink(os.path.join(top, "lib/plugins/platforms/libqxcb.so"))
            self.plant(top, "lib/plugins/platforms/libqxcb.so", LIBRARY)

        def lib_a_link(top):
            # A link to a lib/ of the user's own, which someone else could point elsewhere.
            own = self.folder(0o755)
            self.unpack_archive(own)
            os.symlink(os.path.join(own, "lib"), os.path.join(top, "lib"))
            shutil.copy2(os.path.join(archive, "corvatch"), top)

        missing = "the program loads its libraries from {}/lib, and it is missing"
        refused = "the program loads its libraries from {}/lib, and it, something in it or the folder holding it " \
                  "is not the program's own"
        cases = [
            ("their lib/", 0o1777, their_lib, refused),
            ("their program library in the user's lib/", 0o1777, their_program, refused),
            ("their plugin in the user's lib/", 0o1777, their_plugin, refused),
            ("lib/ a link", 0o1777, lib_a_link, refused),
            ("the user's archive in a folder others may write to, not sticky", 0o777, self.unpack_archive, refused),
            ("no lib/ where others could add one", 0o1777, None, missing),
            ("no lib/ in a folder of the user's own", 0o755, None, missing),
        ]
        for name, mode, make, expected in cases:
            with self.subTest(name):
                top = self.folder(mode)
                if make:
                    make(top)
                program = os.path.join(top, "corvatch")
                if not os.path.exists(program):
                    shutil.copy2(os.path.join(archive, "corvatch"), program)
                mark = os.path.join(self.folder(0o755), "mark")
                run = self.run_program(program, CORVATCH_PLANTED_MARK=mark)
                self.assertFalse(run.shown)
                self.assertEqual(run.returncode, 0)
                self.assertFalse(os.path.exists(mark), run.log[-3000:])
                self.assertIn("corvatch: not started: " + expected.format(top), run.log)
                self.assertNotIn("corvatch.INI", os.listdir(top))

    def test_launcher_loads_the_program_from_its_own_lib_by_name(self):
        # The fixture's code runs when it is loaded from a lib/ that is the user's own: what the
        # cases above refuse would have run.
        top = self.folder(0o755)
        shutil.copy2(os.path.join(archive, "corvatch"), top)
        self.plant(top, "lib/" + PROGRAM_LIBRARY, LIBRARY, owner=0)
        mark = os.path.join(top, "mark")
        run = self.run_program(os.path.join(top, "corvatch"), CORVATCH_PLANTED_MARK=mark)
        self.assertFalse(run.shown)
        self.assertEqual(run.returncode, 1)
        with open(mark) as lines:
            self.assertEqual(lines.read(), "ifunc resolver\nconstructor\n")
        self.assertIn("corvatch: not started: {}/lib/{} holds no program".format(top, PROGRAM_LIBRARY), run.log)

if __name__ == "__main__":
    unittest.main(verbosity=2)
