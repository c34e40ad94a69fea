"""One running copy of the real corvatch, driven from outside as a user and a screen reader would:
real pointer and keys through xdotool, what it shows through the accessibility tree."""

import os
import re
import shutil
import accessible
from xsession import wait_until

# CTest passes the project's version, the one CMakeLists.txt gives.
VERSION = os.environ["CORVATCH_VERSION"]
TITLE = "Corvatch v" + VERSION


class Program:
    """A copy of the binary in a folder of its own, so its INI and port list are the test's."""

    def __init__(self, session, binary, folder, env=None, args=(), in_root=False):
        self.session = session
        # Run in the session's root rather than on this machine.
        self.in_root = in_root
        self.args = list(args)
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.executable = os.path.join(folder, "corvatch")
        if not os.path.exists(self.executable):
            shutil.copy2(binary, self.executable)
        self.env = dict(session.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        if env:
            self.env.update(env)
        self.env = {key: value for key, value in self.env.items() if value is not None}
        # With the bus address given, Qt joins the accessibility bus but never registers.
        self.env.pop("AT_SPI_BUS_ADDRESS", None)
        # The accessibility tree speaks scaled pixels, the X server real ones.
        self.scale = float(self.env.get("QT_SCALE_FACTOR", "1"))
        self.log = os.path.join(os.path.dirname(folder.rstrip("/")),
                                os.path.basename(folder.rstrip("/")) + ".log")
        self.process = None
        self.app = None
        self.window = None
        self.xid = None

    # ---- life ----------------------------------------------------------------------------

    def launch(self):
        # Started from another folder: the program finds its files beside itself, not in the cwd.
        with open(self.log, "ab") as log:
            self.process = self.session.spawn([self.executable, *self.args], env=self.env,
                                              cwd=self.session.folder, stdout=log, stderr=log,
                                              in_root=self.in_root)
        return self

    def start(self):
        """Starts the program and waits until its main window is shown where the window manager
        put it."""
        self.launch()
        self.app = self.wait_for_application()
        self.window = wait_until(lambda: self._main_window(), timeout=15,
                                 what="the main window to show")
        self.xid = wait_until(self._find_xid, what="the main window's X window")
        # Qt reports the window as showing before the window manager has placed it.
        wait_until(self._placed, what="the window to be placed")
        return self

    def _placed(self):
        return all(abs(logical * self.scale - real) <= self.scale
                   for logical, real in zip(self.window.extents, self.geometry()))

    def wait_for_application(self):
        def ours():
            self.check_running()
            for app in accessible.applications(self.session.a11y_bus):
                try:
                    if self.session.process_of(app.name_on_bus) == self.process.pid:
                        return app
                except Exception:
                    continue
            return None
        return wait_until(ours, timeout=15, what="the program on the accessibility bus")

    def _main_window(self):
        self.check_running()
        for child in self.app.children:
            if child.role == "frame" and child.name == TITLE and child.showing:
                return child
        return None

    def _find_xid(self):
        found = self.session.run(["xdotool", "search", "--all", "--pid", str(self.process.pid),
                                  "--name", "^" + re.escape(TITLE) + "$"], check=False).split()
        return found[0] if len(found) == 1 else None

    def check_running(self):
        if self.process.poll() is not None:
            with open(self.log, errors="replace") as log:
                errors = log.read()
            raise AssertionError(f"corvatch ended early with code {self.process.returncode}: {errors}")

    def wait_for_exit(self, timeout=10):
        try:
            return self.process.wait(timeout)
        finally:
            self.session.end(self.process)

    def stop(self):
        if self.process is not None:
            self.session.end(self.process)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ---- files beside the executable ---------------------------------------------------------

    def path(self, name):
        return os.path.join(self.folder, name)

    def read(self, name):
        with open(self.path(name), "rb") as file:
            return file.read()

    def write(self, name, content):
        with open(self.path(name), "wb") as file:
            file.write(content)

    # ---- the window ------------------------------------------------------------------------

    def control(self, role, name=None):
        return self.window.find(role, name)

    @property
    def grid(self):
        return self.window.find("table")

    @property
    def port_list(self):
        return self.window.find("list")

    def port_items(self):
        """(text, checked) of each watched port, top to bottom."""
        return [(item.name, item.checked) for item in self.port_list.children
                if item.role == "list item"]

    def panels(self):
        labels = self.window.find("status bar").find_all("label")
        return [label.name for label in labels]

    def geometry(self):
        """The main window's client area on the screen, as the X server has it."""
        return self.x_geometry(self.xid)

    def x_geometry(self, xid):
        """(x, y, width, height) of an X window on the screen."""
        info = self.session.run(["xwininfo", "-id", xid])
        value = {key: int(number) for key, number in re.findall(
            r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s*(-?\d+)", info,
            re.MULTILINE)}
        return (value["Absolute upper-left X"], value["Absolute upper-left Y"], value["Width"],
                value["Height"])

    def window_state(self):
        return self.session.run(["xprop", "-id", self.xid, "_NET_WM_STATE"])

    # ---- input -----------------------------------------------------------------------------

    def click(self, node, button=1, at=None):
        """A real click at the centre of an accessible object, or at an offset from its corner."""
        if at is None:
            x, y = node.centre
        else:
            left, top, _, _ = node.extents
            x, y = left + at[0], top + at[1]
        self.click_at(round(x * self.scale), round(y * self.scale), button)

    def click_at(self, x, y, button=1):
        """A real click at a point of the screen, in the X server's pixels."""
        self.session.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)])

    def drag(self, start, end):
        """Presses the left button at one accessible object's centre and lets go at another's."""
        (x1, y1), (x2, y2) = ([round(value * self.scale) for value in node.centre]
                              for node in (start, end))
        self.session.run(["xdotool", "mousemove", str(x1), str(y1), "mousedown", "1",
                          "mousemove", str(x1), str(y2 + (1 if y2 == y1 else 0)),
                          "mousemove", str(x2), str(y2), "mouseup", "1"])

    def key(self, *keys):
        self.session.run(["xdotool", "key", "--delay", "30", *keys])

    def type(self, text):
        self.session.run(["xdotool", "type", "--delay", "30", text])

    def frame_xid(self, xid=None):
        """The frame with the title bar that the window manager put around a window of the
        program (the main window unless told)."""
        return re.search(r"Parent window id: (0x[0-9a-f]+)",
                         self.session.run(["xwininfo", "-children", "-id", xid or self.xid])).group(1)

    def close_button(self):
        """The close box in the title bar that the window manager drew around the window."""
        tree = self.session.run(["xwininfo", "-tree", "-id", self.frame_xid()])
        _, top, _, _ = self.geometry()
        buttons = []
        for width, height, x, y in re.findall(r"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)",
                                              tree):
            width, height, x, y = int(width), int(height), int(x), int(y)
            if width == height and 8 <= width <= 32 and y < top:
                buttons.append((x + width // 2, y + height // 2))
        # The close box is the right-most of the title bar's buttons.
        return max(buttons)

    def frame_geometry(self, xid=None):
        """The outer rectangle of a window of the program (the main window unless told), title
        bar and borders included."""
        return self.x_geometry(self.frame_xid(xid))

    def window_xid(self, title):
        """The X window of the program's shown window with this title."""
        return wait_until(lambda: (self.session.run(
            ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid), "--name",
             "^" + re.escape(title) + "$"], check=False).split() or [None])[0],
            what=f"the X window {title!r}")

    def clipboard(self):
        return self.session.run(["xclip", "-o", "-selection", "clipboard"], check=False)
