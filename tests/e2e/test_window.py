#!/usr/bin/python3
"""The real corvatch in a real X session: Xvfb, openbox, a session bus and the accessibility bus,
all inside the private network namespace that tests/in-netns gives the suite, so the kernel's
TCP table holds only the connections opened here and no name lookup leaves the machine.

Environment: CORVATCH_BINARY (the built program), CORVATCH_E2E_ARTIFACTS (screenshots and logs).
"""

import os
import socket
import subprocess
import sys
import time
import unittest

# No bytecode caches in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accessible  # noqa: E402
from program import VERSION, Program  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402

BINARY = os.environ.get("CORVATCH_BINARY", "")
ARTIFACTS = os.environ.get("CORVATCH_E2E_ARTIFACTS", "")

TITLES = ["状態", "接続ＩＰアドレス", "接続ホスト", "ﾛｰｶﾙﾎﾟｰﾄ", "相手ポート"]
ALL_PORTS = "調査するポート：すべて"
CONFIGURED_PORTS = "調査するポート：設定したポート"

session = None


def setUpModule():
    global session
    if not os.access(BINARY, os.X_OK):
        raise unittest.SkipTest("CORVATCH_BINARY does not name the built program")
    session = XSession(screen="1920x1200x24").__enter__()
    session.showing = accessible.ShowingWatch(session.a11y_bus)


def tearDownModule():
    if session is not None:
        session.stop()


def hosts_file_name(address):
    """The first name /etc/hosts gives an address, or the address itself."""
    with open("/etc/hosts") as hosts:
        for line in hosts:
            fields = line.split("#", 1)[0].split()
            if len(fields) >= 2 and fields[0] == address:
                return fields[1]
    return address


class Loopback:
    """Listeners and established connections on 127.0.0.0/8, all closed at the end."""

    def __init__(self):
        self.sockets = []
        self.connected = []

    def listen(self, port=0):
        listener = socket.socket()
        listener.bind(("127.0.0.1", port))
        listener.listen(8)
        self.sockets.append(listener)
        return listener

    def connect(self, listener, source="127.0.0.1", source_port=0, client=None):
        if client is None:
            client = self.bound_client(source, source_port)
        if client not in self.sockets:
            self.sockets.append(client)
        client.connect(listener.getsockname())
        accepted, _ = listener.accept()
        self.sockets.append(accepted)
        self.connected += [client, accepted]

    def bound_client(self, source, source_port):
        """A socket bound to source: on source_port if given, else on a port no other socket here
        has. The kernel would hand clients on different addresses the same port, and rows that
        differ only in their local address are one connection to the program. Sockets that drew a
        taken port stay bound until one draws a free port, so the kernel cannot offer it again."""
        taken = {sock.getsockname()[1] for sock in self.sockets}
        drawn_taken = []
        while True:
            client = socket.socket()
            client.bind((source, source_port))
            if source_port or client.getsockname()[1] not in taken:
                break
            drawn_taken.append(client)
        for spare in drawn_taken:
            spare.close()
        return client

    def rows(self, watched, state="新規接続"):
        """The grid rows a survey of the configured ports must list: a port's item is the remote
        port's when the list has one, else the local port's."""
        rows = []
        for end in self.connected:
            local_port = end.getsockname()[1]
            remote, remote_port = end.getpeername()
            item = watched.get(remote_port, watched.get(local_port))
            if item:
                rows.append([state, remote, hosts_file_name(remote), str(local_port),
                             str(remote_port)])
        return sorted(rows)

    def close(self):
        for sock in self.sockets:
            sock.close()


def port_list_file(watched):
    return b"".join(b"%d%d\r\n" % (checked, port) for port, checked in watched.items())


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.join(session.folder, self.id().rsplit(".", 1)[-1])
        self.programs = []
        self.loopback = Loopback()

    def tearDown(self):
        if not getattr(self._outcome, "success", True):
            self.screenshot("failed")
        for program in reversed(self.programs):
            program.stop()
        self.loopback.close()

    def program(self, folder=None, env=None, args=()):
        program = Program(session, BINARY, folder or self.folder, env, args)
        self.programs.append(program)
        return program

    def screenshot(self, what, window=None):
        if ARTIFACTS:
            name = f"{self.id().rsplit('.', 1)[-1]}-{what}.png"
            session.screenshot(os.path.join(ARTIFACTS, name), window)

    def survey(self, program, count):
        """Presses 調査 and waits until the survey with this number has reported."""
        program.click(program.control("push button", "調査"))
        wait_until(lambda: program.panels()[3] == f"調査回数 {count}"
                   and program.control("push button", "調査").enabled,
                   what=f"survey {count} to finish")

    def grid_rows(self, program):
        rows = program.grid.rows()
        self.assertEqual(rows[0], TITLES, "row 0 holds the titles")
        return sorted(rows[1:])

    def wait_for_box(self, program, caption):
        return wait_until(lambda: next((child for child in program.app.children
                                        if child.role in ("alert message", "dialog")
                                        and child.name == caption and child.showing), None),
                          what=f"the box {caption!r}")

    # ---- survey ------------------------------------------------------------------------------

    def test_survey_lists_the_established_connections_on_checked_ports(self):
        # The namespace is the test's own, so the ports can be fixed ones.
        watched_listener, unchecked_listener = self.loopback.listen(8080), self.loopback.listen(5432)
        unlisted_listener, idle_listener = self.loopback.listen(3306), self.loopback.listen(8443)
        # A client on a port of its own that is watched, talking to a port that is not.
        own_port_client = self.loopback.bound_client("127.0.0.2", 50000)
        self.loopback.sockets.append(own_port_client)
        port = {name: sock.getsockname()[1] for name, sock in [
            ("watched", watched_listener), ("unchecked", unchecked_listener),
            ("unlisted", unlisted_listener), ("idle", idle_listener),
            ("own", own_port_client)]}
        watched = {port["watched"]: True, port["unchecked"]: False, port["own"]: True,
                   port["idle"]: True}

        self.loopback.connect(watched_listener)
        self.loopback.connect(watched_listener, source="127.0.0.2")
        self.loopback.connect(unchecked_listener)
        self.loopback.connect(unchecked_listener, client=own_port_client)
        self.loopback.connect(unlisted_listener)
        expected = self.loopback.rows(watched)
        self.assertEqual(len(expected), 5)

        program = self.program()
        program.write("portlist.txt", port_list_file(watched))
        program.start()
        self.assertEqual(program.panels(), [CONFIGURED_PORTS, "", "", ""])
        self.assertEqual(program.grid.rows(), [TITLES])

        self.survey(program, 1)
        self.assertEqual(self.grid_rows(program), expected)
        self.assertEqual(program.panels(), [CONFIGURED_PORTS, "接続情報調査完了",
                                            "5 接続（新接続：5  接続中：0）", "調査回数 1"])
        self.screenshot("after-survey", program.frame_xid())

        self.loopback.connect(watched_listener)
        self.survey(program, 2)
        rows = self.grid_rows(program)
        self.assertEqual([row for row in rows if row[0] == "接続中"],
                         [["接続中"] + row[1:] for row in expected])
        self.assertEqual(len([row for row in rows if row[0] == "新規接続"]), 2)
        self.assertEqual(program.panels(), [CONFIGURED_PORTS, "接続情報調査完了",
                                            "7 接続（新接続：2  接続中：5）", "調査回数 2"])

    def test_copy_commands_take_the_current_row_not_the_clicked_one(self):
        listener = self.loopback.listen()
        self.loopback.connect(listener, source="127.0.0.2")
        program = self.program()
        program.write("portlist.txt", port_list_file({listener.getsockname()[1]: True}))
        program.start()
        self.survey(program, 1)
        grid = program.grid
        addresses = [grid.cell(row, 1).name for row in range(grid.row_count)]
        current, clicked = addresses.index("127.0.0.2"), addresses.index("127.0.0.1")

        def copy(row, command):
            session.showing.clear()
            program.click(grid.cell(row, 2), button=3)
            menu = wait_until(lambda: session.showing.shown("popup menu"), what="the context menu")
            program.click(menu.find("menu item", command))
            wait_until(lambda: not menu.showing, what="the menu to close")
            return wait_until(lambda: program.clipboard(), what="the clipboard")

        # Right after a survey row 0, the titles, is the current row.
        self.assertEqual(copy(current, "選択ＩＰアドレスをコピー"), "接続ＩＰアドレス")
        program.click(grid.cell(current, 0))
        wait_until(lambda: grid.cell(current, 0).has(accessible.SELECTED), what="the row selected")
        self.assertEqual(copy(clicked, "選択ＩＰアドレスをコピー"), "127.0.0.2")
        self.assertEqual(copy(clicked, "選択ホスト名をコピー"), "127.0.0.2")
        self.assertTrue(grid.cell(current, 0).has(accessible.SELECTED))

    def test_current_row_stays_put_unless_moved_and_only_the_menu_copies(self):
        listener = self.loopback.listen()
        for source in ("127.0.0.2", "127.0.0.3", "127.0.0.4"):
            self.loopback.connect(listener, source=source)
        program = self.program()
        program.write("portlist.txt", port_list_file({listener.getsockname()[1]: True}))
        program.start()
        self.survey(program, 1)
        grid = program.grid
        rows = [row for row in range(grid.row_count)
                if grid.cell(row, 1).name in ("127.0.0.2", "127.0.0.3", "127.0.0.4")]
        first, middle, last = rows[0], rows[len(rows) // 2], rows[-1]
        address = {row: grid.cell(row, 1).name for row in rows}

        def copy_address():
            session.showing.clear()
            program.click(grid.cell(first, 2), button=3)
            menu = wait_until(lambda: session.showing.shown("popup menu"), what="the context menu")
            program.click(menu.find("menu item", "選択ＩＰアドレスをコピー"))
            wait_until(lambda: not menu.showing, what="the menu to close")
            return wait_until(lambda: program.clipboard(), what="the clipboard")

        # Shift+click and a drag extend the selection; the current row stays where it began.
        program.click(grid.cell(first, 0))
        wait_until(lambda: grid.cell(first, 0).has(accessible.SELECTED), what="the row selected")
        session.run(["xdotool", "keydown", "shift"])
        try:
            program.click(grid.cell(last, 0))
        finally:
            session.run(["xdotool", "keyup", "shift"])
        wait_until(lambda: all(grid.cell(row, 0).has(accessible.SELECTED) for row in rows),
                   what="the range selected")
        self.assertEqual(copy_address(), address[first])
        program.drag(grid.cell(last, 0), grid.cell(middle, 0))
        wait_until(lambda: not grid.cell(first, 0).has(accessible.SELECTED),
                   what="the dragged range selected")
        self.assertEqual(copy_address(), address[last])

        # The middle button, typed characters and Ctrl+C move nothing and copy nothing.
        program.click(grid.cell(middle, 0), button=2)
        program.key("1", "2", "7", "ctrl+c")
        time.sleep(0.3)  # nothing signals that input did nothing: give it a moment
        self.assertEqual(program.clipboard(), address[last])
        self.assertEqual(copy_address(), address[last])

    # ---- watched-port list -------------------------------------------------------------------

    def test_delete_follows_the_selection_wherever_the_focus_went(self):
        program = self.program()
        program.write("portlist.txt", b"180\r\n121\r\n1443\r\n")
        program.start()
        delete, entry = program.control("push button", "削除"), program.control("text", "追加するポート")
        survey = program.control("push button", "調査")
        items = lambda: program.port_list.find_all("list item")

        # A survey started with the space bar leaves the list as it was: the first click on an
        # item selects it and enables 削除.
        wait_until(lambda: survey.has(accessible.FOCUSED), what="調査 focused")
        program.key("space")
        wait_until(lambda: program.panels()[1] == "接続なし" and survey.enabled, what="the survey")
        self.assertFalse(delete.enabled)
        program.click(items()[0])
        wait_until(lambda: delete.enabled, what="削除 enabled by the first click")

        # A click below the items or a Ctrl+click keeps the selection, and 削除 with it.
        program.click(delete)
        wait_until(lambda: program.port_items() == [("21", True), ("443", True)], what="80 deleted")
        self.assertFalse(delete.enabled)
        below = program.port_list.extents[3] - 4
        program.click(program.port_list, at=(20, below))
        program.click(items()[1])
        wait_until(lambda: delete.enabled, what="削除 enabled")
        program.click(program.port_list, at=(20, below))
        session.run(["xdotool", "keydown", "ctrl"])
        try:
            program.click(items()[1])
        finally:
            session.run(["xdotool", "keyup", "ctrl"])
        time.sleep(0.3)
        self.assertTrue(items()[1].has(accessible.SELECTED))
        self.assertTrue(delete.enabled)

        # Tabbing into the list selects nothing and leaves 削除 as it is; all ports and back
        # does not stop the next click from enabling it.
        program.click(delete)
        wait_until(lambda: program.port_items() == [("21", True)], what="443 deleted")
        program.click(entry)
        wait_until(lambda: entry.has(accessible.FOCUSED), what="the entry focused")
        program.key("shift+Tab")
        wait_until(lambda: program.port_list.has(accessible.FOCUSED), what="the list focused")
        program.click(program.control("radio button", "すべて"))
        program.click(program.control("radio button", "設定したポートのみ"))
        wait_until(lambda: program.panels()[0] == CONFIGURED_PORTS, what="configured ports")
        self.assertFalse(delete.enabled)

        # A click on an item's check box ticks it off and selects it.
        left, _, _, _ = items()[0].extents
        program.click(items()[0], at=(8, items()[0].extents[3] // 2))
        wait_until(lambda: delete.enabled, what="削除 enabled by a click on the check box")
        self.assertEqual(program.port_items(), [("21", False)])
        self.assertTrue(items()[0].has(accessible.SELECTED))


    def test_port_list_editing_with_real_keys(self):
        program = self.program().start()
        entry = program.control("text", "追加するポート")
        add, delete = program.control("push button", "追加"), program.control("push button", "削除")

        def add_port(typed):
            program.click(entry)
            wait_until(lambda: entry.has(accessible.FOCUSED), what="the entry field focused")
            program.type(typed)

        add_port("80a 8")
        wait_until(lambda: entry.text == "808", what="the filtered text")
        program.click(add)
        wait_until(lambda: program.port_items() == [("808", True)], what="808 added")
        self.assertEqual(entry.text, "")
        add_port("4321")
        wait_until(lambda: entry.text == "4321", what="the text typed")
        program.click(add)
        wait_until(lambda: program.port_items() == [("4321", True), ("808", True)],
                   what="4321 added and sorted")

        add_port("808")
        wait_until(lambda: entry.text == "808", what="the text typed")
        program.click(add)
        box = self.wait_for_box(program, "既に登録されています。")
        self.assertTrue(box.find_all("label", "808"), "the body names the entered text")
        program.click(box.find("push button", "OK"))
        wait_until(lambda: not box.showing, what="the duplicate box to close")
        self.assertEqual(program.port_items(), [("4321", True), ("808", True)])
        wait_until(lambda: entry.text == "", what="the entry field cleared")

        self.assertFalse(delete.enabled)
        item = program.port_list.find("list item", "808")
        program.click(item)
        wait_until(lambda: delete.enabled, what="削除 enabled by a selection")
        program.key("space")
        wait_until(lambda: program.port_items() == [("4321", True), ("808", False)],
                   what="808 unticked by the space bar")
        program.key("space")
        wait_until(lambda: program.port_items() == [("4321", True), ("808", True)],
                   what="808 ticked again")
        program.click(delete)
        wait_until(lambda: program.port_items() == [("4321", True)], what="808 deleted")
        wait_until(lambda: not delete.enabled, what="削除 disabled after the delete")

        all_ports = program.control("radio button", "すべて")
        configured = program.control("radio button", "設定したポートのみ")
        port_controls = [program.port_list, entry, add, delete]
        program.click(all_ports)
        wait_until(lambda: program.panels()[0] == ALL_PORTS, what="the all-ports text")
        self.assertEqual([control.enabled for control in port_controls], [False] * 4)
        self.assertEqual((all_ports.checked, configured.checked), (True, False))
        program.click(configured)
        wait_until(lambda: program.panels()[0] == CONFIGURED_PORTS, what="the configured text")
        self.assertEqual([control.enabled for control in port_controls], [True, True, True, False])
        self.assertEqual(program.port_items(), [("4321", True)])

    # ---- window ----------------------------------------------------------------------------

    def test_always_on_top_keeps_position_and_size(self):
        program = self.program().start()
        box = program.control("check box", "常に最前面に表示")
        placed = program.geometry()
        self.assertNotIn("_NET_WM_STATE_ABOVE", program.window_state())

        program.click(box)
        wait_until(lambda: "_NET_WM_STATE_ABOVE" in program.window_state(), what="stays on top")
        self.assertTrue(box.checked)
        self.assertEqual(program.geometry(), placed)

        program.click(box)
        wait_until(lambda: "_NET_WM_STATE_ABOVE" not in program.window_state(),
                   what="no longer on top")
        self.assertFalse(box.checked)
        self.assertEqual(program.geometry(), placed)

    def test_both_ways_of_closing_save_the_same_and_a_restart_restores_it(self):
        saved = {}
        for way in ("menu", "close box"):
            program = self.program(os.path.join(self.folder, way.replace(" ", "-")))
            program.write("portlist.txt", b"14321\r\n080\r\n")
            program.start()
            session.run(["xdotool", "windowsize", program.xid, "820", "430"])
            wait_until(lambda: program.geometry()[2:] == (820, 430)
                       and program.window.extents[2:] == (820, 430), what="the new size")
            outer = program.frame_geometry()
            program.click(program.control("radio button", "すべて"))
            wait_until(lambda: program.panels()[0] == ALL_PORTS, what="all ports")
            if way == "menu":
                program.click(program.control("menu item", "終了"))
            else:
                program.click_at(*program.close_button())
            self.assertEqual(program.wait_for_exit(), 0)
            saved[way] = (program.read("corvatch.INI"), program.read("portlist.txt"))

        self.assertEqual(saved["menu"], saved["close box"])
        settings, port_list = saved["menu"]
        lines = [line.strip() for line in settings.decode().splitlines() if line.strip()]
        # The outer size is saved, frame and title bar included.
        width, height = outer[2:]
        self.assertEqual(lines, ["[Form]", f"Width={width}", f"Height={height}", "CBX1=1"])
        self.assertEqual(port_list, b"14321\r\n080\r\n")

        program = self.program(os.path.join(self.folder, "menu")).start()
        self.assertEqual(program.geometry()[2:], (820, 430))
        self.assertEqual(program.panels()[0], ALL_PORTS)
        self.assertTrue(program.control("radio button", "すべて").checked)
        self.assertEqual(program.port_items(), [("4321", True), ("80", False)])
        self.assertFalse(program.port_list.enabled)

    def test_a_second_start_is_refused_and_touches_nothing(self):
        first = self.program()
        first.write("corvatch.INI", b"[Form]\r\nWidth=760\r\nHeight=320\r\nCBX1=0\r\n")
        first.write("portlist.txt", b"180\r\n")
        first.start()
        before = {name: (os.stat(first.path(name)).st_mtime_ns, first.read(name))
                  for name in ("corvatch.INI", "portlist.txt")}

        second = self.program().launch()
        second.app = second.wait_for_application()
        box = wait_until(lambda: next((child for child in second.app.children
                                       if child.role == "alert message" and child.showing), None),
                         what="the already-running box")
        # Captioned with the executable's name before the program has a title of its own.
        self.assertEqual(box.name, "corvatch")
        self.assertTrue(box.find_all("label", "Corvatchは既に実行されています！"))
        self.assertEqual([child for child in second.app.children if child.role == "frame"], [])
        self.screenshot("already-running")
        second.click(box.find("push button", "OK"))
        self.assertEqual(second.wait_for_exit(), 0)

        after = {name: (os.stat(first.path(name)).st_mtime_ns, first.read(name))
                 for name in before}
        self.assertEqual(after, before)
        first.check_running()
        self.assertTrue(first.window.showing)

    def test_a_stored_size_beyond_the_screen_opens_with_its_frame_on_the_screen(self):
        program = self.program()
        program.write("corvatch.INI", b"[Form]\r\nWidth=32767\r\nHeight=32767\r\n")
        program.start()
        screen = tuple(int(n) for n in session.run(["xdotool", "getdisplaygeometry"]).split())
        # Title bar and borders included, the window is exactly as large as the screen.
        wait_until(lambda: program.frame_geometry() == (0, 0) + screen, what="the frame to fill the screen")
        self.screenshot("size-beyond-the-screen")
        program.click(program.control("menu item", "終了"))
        self.assertEqual(program.wait_for_exit(), 0)
        self.assertEqual(program.read("corvatch.INI"),
                         f"[Form]\r\nWidth={screen[0]}\r\nHeight={screen[1]}\r\nCBX1=0\r\n".encode())

    def test_the_stored_size_is_the_outer_size_and_comes_back_unchanged(self):
        for width, height in ((745, 315), (0, 0), (-100, -5)):
            with self.subTest(width=width, height=height):
                program = self.program(os.path.join(self.folder, f"{width}x{height}"))
                try:
                    self.check_stored_size_comes_back(program, width, height)
                finally:
                    program.stop()

    def check_stored_size_comes_back(self, program, width, height):
        stored = f"[Form]\r\nWidth={width}\r\nHeight={height}\r\nCBX1=0\r\n".encode()
        program.write("corvatch.INI", stored)
        # A window too small to have area would never show, and start() would wait in vain.
        program.start()
        if width > 0:
            wait_until(lambda: program.frame_geometry()[2:] == (width, height),
                       what="the frame at the stored size")
            self.screenshot("stored-size", program.frame_xid())
            program.click(program.control("menu item", "終了"))
            self.assertEqual(program.wait_for_exit(), 0)
            self.assertEqual(program.read("corvatch.INI"), stored)
            return
        _, _, inside_width, inside_height = program.geometry()
        self.assertGreaterEqual(min(inside_width, inside_height), 1)
        outer = program.frame_geometry()[2:]
        # Too small for its menu: ended by the termination signal, which saves as a close does.
        program.process.terminate()
        self.assertEqual(program.wait_for_exit(), 0)
        self.assertEqual(program.read("corvatch.INI"),
                         f"[Form]\r\nWidth={outer[0]}\r\nHeight={outer[1]}\r\nCBX1=0\r\n".encode())

    def test_pictures_whole_texts_and_frames_centred(self):
        # Qt's own options on the command line change nothing.
        program = self.program(args=["-reverse", "-qwindowtitle", "reversed"]).start()
        self.assertIn("_NET_WM_ICON(CARDINAL)", session.run(["xprop", "-id", program.xid, "_NET_WM_ICON"]))
        survey = program.control("push button", "調査")
        self.assertLess(survey.extents[0] - program.window.extents[0], 20, "not mirrored")

        # The frame, title bar included, is centred on the screen.
        screen = [int(n) for n in session.run(["xdotool", "getdisplaygeometry"]).split()]
        left, top, width, height = program.frame_geometry()
        self.assertEqual((left, top), ((screen[0] - width) // 2, (screen[1] - height) // 2))

        # The four status panels run across the whole bar; panel 1 takes what the others leave.
        # Panel 0's text is wider in this font than its 160 pixels leave room for: the panel
        # widens to show it whole, with room before the divider.
        bar = program.window.find("status bar")
        panels = [label.extents for label in bar.find_all("label")]
        self.assertEqual(bar.extents[3], 23)
        ink = int(subprocess.run(["convert", "-font", "IPAPGothic", "-density", "72", "-pointsize", "12",
                                  f"label:{CONFIGURED_PORTS}", "-trim", "-format", "%w", "info:"],
                                 capture_output=True, check=True, text=True).stdout)
        self.assertGreaterEqual(panels[0][2], max(160, ink + 6))
        self.assertEqual([extent[2] for extent in panels],
                         [panels[0][2], bar.extents[2] - panels[0][2] - 175 - 162, 175, 162])
        self.assertEqual(panels[0][0], bar.extents[0])
        x, y, w, h = bar.extents
        session.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}",
                     os.path.join(ARTIFACTS or session.folder, "status-bar.png")])

        program.click(program.control("menu item", "バージョン情報"))
        box = self.wait_for_box(program, "バージョン情報")
        box_xid = program.window_xid("バージョン情報")
        wait_until(lambda: program.x_geometry(box_xid)[:2] == tuple(box.extents[:2]),
                   what="the box placed")
        # First shown with its frame centred over the main window's frame.
        box_frame = program.frame_geometry(box_xid)
        self.assertEqual(box_frame[:2], (left + (width - box_frame[2]) // 2,
                                         top + (height - box_frame[3]) // 2))
        self.screenshot("about-box")

        # The program's picture is drawn: more than a blank ground.
        picture = box.find(name="Corvatch")
        x, y, w, h = picture.extents
        colours = session.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}",
                               "-format", "%k", "info:"])
        self.assertGreater(int(colours), 4, "the About box shows its picture")
        # Each label is as wide as its text set in the window font.
        for text in ("Corvatch\u3000v" + VERSION, "© Corvatch developers"):
            label = box.find("label", text)
            ink = subprocess.run(["convert", "-font", "IPAPGothic", "-density", "72", "-pointsize",
                                  "12", f"label:{text}", "-trim", "-format", "%w", "info:"],
                                 capture_output=True, check=True, text=True).stdout
            self.assertGreaterEqual(label.extents[2] + 1, int(ink), text)
        program.key("Return")
        wait_until(lambda: not box.showing, what="the box to close")

    def test_about_box_is_modal_enter_closes_it_and_esc_does_not(self):
        program = self.program().start()
        survey = program.control("push button", "調査")
        program.click(program.control("menu item", "バージョン情報"))
        box = self.wait_for_box(program, "バージョン情報")
        self.assertTrue(box.find_all("label", "Corvatch\u3000v" + VERSION))
        ok = box.find("push button", "OK")
        wait_until(lambda: ok.has(accessible.FOCUSED), what="the box to take the keyboard")

        # Modal: the click reaches the main window's X window, and the program drops it.
        program.click(survey)
        wait_until(lambda: ok.has(accessible.FOCUSED), what="the keyboard back in the box")
        program.key("Escape")
        # Nothing signals that a key did nothing: give it the time a close would take.
        time.sleep(0.3)
        self.assertTrue(box.showing, "Esc must not close the box")
        program.key("Return")
        wait_until(lambda: not box.showing, what="Enter to close the box")
        # Input is handled in order: had the click got through, the survey would have begun.
        self.assertEqual(program.panels()[1], "")
        program.check_running()

    def test_every_control_a_user_acts_on_has_a_name(self):
        program = self.program().start()
        acted_on = ("push button", "check box", "radio button", "table", "list", "text",
                    "menu item", "panel")
        unnamed = [node.role for node in program.window.find_all(
            predicate=lambda node: node.role in acted_on and not node.name)]
        self.assertEqual(unnamed, [])
        # The status panels speak their text, and say what they are while still empty.
        for panel in program.window.find("status bar").find_all("label"):
            self.assertTrue(panel.name or panel.description, "a status panel has nothing to say")

    # ---- platform --------------------------------------------------------------------------

    def test_scaled_screen_screenshot(self):
        listener = self.loopback.listen()
        self.loopback.connect(listener)
        program = self.program(env={"QT_SCALE_FACTOR": "2"})
        program.write("portlist.txt", port_list_file({listener.getsockname()[1]: True}))
        program.start()
        self.survey(program, 1)
        self.screenshot("scale-2", program.frame_xid())


if __name__ == "__main__":
    unittest.main(verbosity=2)
