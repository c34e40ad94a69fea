"""The accessibility tree as a screen reader sees it, read over the AT-SPI D-Bus interfaces.

Properties are read one at a time: asking Qt for all of them at once can bring the program down.
"""

from gi.repository import Gio, GLib

REGISTRY = "org.a11y.atspi.Registry"
ROOT = "/org/a11y/atspi/accessible/root"
NULL_PATH = "/org/a11y/atspi/null"

# AT-SPI state numbers used here.
CHECKED = 4
ENABLED = 8
FOCUSED = 12
MODAL = 16
SELECTED = 23
SENSITIVE = 24
SHOWING = 25
VISIBLE = 30

SCREEN_COORDINATES = 0


class Accessible:
    def __init__(self, bus, name, path):
        self.bus = bus
        self.name_on_bus = name
        self.path = path

    def __eq__(self, other):
        return isinstance(other, Accessible) and (self.name_on_bus, self.path) == (
            other.name_on_bus, other.path)

    def __hash__(self):
        return hash((self.name_on_bus, self.path))

    def __repr__(self):
        try:
            return f"<{self.role} {self.name!r}>"
        except GLib.Error:
            return f"<gone {self.path}>"

    def _call(self, interface, method, args=None, reply=None, timeout=5000):
        result = self.bus.call_sync(self.name_on_bus, self.path, "org.a11y.atspi." + interface,
                                    method, args, GLib.VariantType(reply) if reply else None,
                                    Gio.DBusCallFlags.NO_AUTO_START, timeout, None)
        return result.unpack() if result is not None else None

    def _property(self, interface, name):
        value = self.bus.call_sync(self.name_on_bus, self.path, "org.freedesktop.DBus.Properties",
                                   "Get", GLib.Variant("(ss)", ("org.a11y.atspi." + interface, name)),
                                   GLib.VariantType("(v)"), Gio.DBusCallFlags.NO_AUTO_START, 5000,
                                   None)
        return value.unpack()[0]

    def _node(self, reference):
        name, path = reference
        return None if path == NULL_PATH else Accessible(self.bus, name, path)

    @property
    def name(self):
        return self._property("Accessible", "Name")

    @property
    def description(self):
        return self._property("Accessible", "Description")

    @property
    def role(self):
        return self._call("Accessible", "GetRoleName", reply="(s)")[0]

    @property
    def children(self):
        return [self._node(child) for child in
                self._call("Accessible", "GetChildren", reply="(a(so))")[0]]

    @property
    def parent(self):
        return self._node(self._property("Accessible", "Parent"))

    @property
    def states(self):
        low, high = self._call("Accessible", "GetState", reply="(au)")[0]
        return {bit for bit in range(64) if (low | high << 32) >> bit & 1}

    def has(self, state):
        return state in self.states

    @property
    def showing(self):
        try:
            return SHOWING in self.states
        except GLib.Error as error:
            # A window that has been destroyed no longer shows.
            if "UnknownObject" in error.message:
                return False
            raise

    @property
    def enabled(self):
        return ENABLED in self.states

    @property
    def checked(self):
        return CHECKED in self.states

    @property
    def extents(self):
        """(x, y, width, height) on the screen."""
        return tuple(self._call("Component", "GetExtents", GLib.Variant("(u)", (SCREEN_COORDINATES,)),
                                "((iiii))")[0])

    @property
    def centre(self):
        x, y, width, height = self.extents
        return x + width // 2, y + height // 2

    @property
    def text(self):
        return self._call("Text", "GetText", GLib.Variant("(ii)", (0, -1)), "(s)")[0]

    def actions(self):
        count = self._property("Action", "NActions")
        return [self._call("Action", "GetName", GLib.Variant("(i)", (i,)), "(s)")[0]
                for i in range(count)]

    def do_action(self, name, wait=True):
        index = self.actions().index(name)
        if wait:
            self._call("Action", "DoAction", GLib.Variant("(i)", (index,)), "(b)")
        else:
            # An action that opens a modal box holds its reply until the box closes.
            self.bus.call(self.name_on_bus, self.path, "org.a11y.atspi.Action", "DoAction",
                          GLib.Variant("(i)", (index,)), None, Gio.DBusCallFlags.NO_AUTO_START,
                          -1, None, None, None)

    # ---- tables ----------------------------------------------------------------------------

    @property
    def row_count(self):
        return self._property("Table", "NRows")

    @property
    def column_count(self):
        return self._property("Table", "NColumns")

    def cell(self, row, column):
        return self._node(self._call("Table", "GetAccessibleAt", GLib.Variant("(ii)", (row, column)),
                                     "((so))")[0])

    def rows(self):
        return [[self.cell(row, column).name for column in range(self.column_count)]
                for row in range(self.row_count)]

    # ---- searching ---------------------------------------------------------------------------

    def find_all(self, role=None, name=None, predicate=None, skip_roles=("table", "list")):
        """Depth-first, in tree order. The insides of tables and lists are searched only when
        they are what is asked for."""
        found = []
        stack = [self]
        while stack:
            node = stack.pop()
            node_role = node.role
            if (role is None or node_role == role) and (name is None or node.name == name) and (
                    predicate is None or predicate(node)):
                found.append(node)
            if node is not self and node_role in skip_roles and node_role != role:
                continue
            stack.extend(reversed(node.children))
        return found

    def find(self, role=None, name=None, **options):
        found = self.find_all(role, name, **options)
        if not found:
            raise LookupError(f"no {role or 'object'} named {name!r} under {self!r}")
        return found[0]


def desktop(bus):
    return Accessible(bus, REGISTRY, ROOT)


def applications(bus):
    return [app for app in desktop(bus).children if app is not None]


class ShowingWatch:
    """Collects the objects that announce they are now showing. A context menu is a popup that
    is not in the tree: this is how a screen reader, and a test, finds it."""

    def __init__(self, bus):
        self.bus = bus
        self.events = []
        bus.signal_subscribe(None, "org.a11y.atspi.Event.Object", "StateChanged", None, None,
                             Gio.DBusSignalFlags.NONE, self._state_changed)
        # Qt sends events only once a listener has registered for them.
        bus.call_sync(REGISTRY, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                      "RegisterEvent",
                      GLib.Variant("(sass)", ("object:state-changed:showing", [], "")), None,
                      Gio.DBusCallFlags.NONE, 5000, None)

    def _state_changed(self, _bus, sender, path, _interface, _member, parameters):
        kind, value = parameters.unpack()[:2]
        if kind == "showing" and value:
            self.events.append(Accessible(self.bus, sender, path))

    def clear(self):
        self.events.clear()

    def shown(self, role):
        """The latest object of this role that showed and still shows, or None."""
        for node in reversed(self.events):
            try:
                if node.role == role and node.showing:
                    return node
            except GLib.Error:
                continue
        return None
