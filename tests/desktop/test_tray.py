"""The tray icon as a desktop's tray host sees it: the application, started without its web view,
registers a StatusNotifierItem with the watcher written here, and its menu is read and clicked
over com.canonical.dbusmenu, the way a panel does it."""

import os
import shutil
import struct
import sys
import time
import unittest
import zlib
from pathlib import Path

import dbus
import dbus.mainloop.glib
import dbus.service

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import pump  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)


class Watcher(dbus.service.Object):
    """The part of a tray host that items register with."""

    def __init__(self, bus):
        self.items = []  # (bus name, object path)
        self.held_name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names itself either by its object path (on the caller's connection) or by a bus
        # name (at the usual path).
        if service.startswith("/"):
            self.items.append((sender, service))
        else:
            self.items.append((service, "/StatusNotifierItem"))
        self.StatusNotifierItemRegistered("%s%s" % self.items[-1])

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(["%s%s" % item for item in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties()


def menu_entries(layout):
    """(id, label, enabled, type) of each entry of a GetLayout answer's top level, in order."""
    _, (_, _, children) = layout
    entries = []
    for child in children:
        item_id, props, _ = child
        entries.append((int(item_id), str(props.get("label", "")), bool(props.get("enabled", True)),
                        str(props.get("type", "standard"))))
    return entries


def png_pixels(path):
    """Width, height and the RGBA rows of a non-interlaced 8-bit RGBA PNG, read with zlib only."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 6, 0), header
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - 4] if x >= 4 else 0
            up = previous[x]
            corner = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


@unittest.skipUnless(harness.desktop_binary().exists() and harness.have("dbus-daemon") and os.environ.get("DISPLAY"),
                     "needs the desktop application, dbus-daemon and an X display (run.sh starts one)")
class TrayTest(unittest.TestCase):
    def setUp(self):
        self.home, self.bus = harness.idle_home(self)
        self.home.forge_store(["sent"] * 12 + ["pending"] * 3 + ["rejected"] * 2)
        self.process = None

    def tearDown(self):
        if self.process is not None:
            harness.end(self.process)
            if self.process.returncode not in (0, None):
                print(self.home.output(), file=sys.stderr)

    def start(self):
        self.process = self.home.start(env={"KORVANE_NO_WEBVIEW": "1"})

    def registered_item(self, watcher):
        harness.wait_for("an item registered with the watcher",
                         lambda: watcher.items or self.process.poll() is not None, timeout=30, step=0.05, pump=pump)
        self.assertIsNone(self.process.poll(), "the application ended: " + self.home.log()[-2000:])
        return watcher.items[0]

    def layout(self, owner, menu_path):
        menu = self.bus.get_object(owner, menu_path)
        return menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)

    def click(self, owner, menu_path, item_id, ends_application=False):
        """Clicks a menu entry as a panel does. A click that ends the application may find it gone
        before it answers."""
        menu = self.bus.get_object(owner, menu_path)
        try:
            menu.Event(dbus.Int32(item_id), "clicked", dbus.Int32(0, variant_level=1),
                       dbus.UInt32(int(time.time())), dbus_interface=MENU)
        except dbus.DBusException as failure:
            if not ends_application or failure.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
                raise

    def test_icon_menu_status_and_quit(self):
        watcher = Watcher(self.bus)
        self.start()
        owner, path = self.registered_item(watcher)

        item = self.bus.get_object(owner, path).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        self.assertEqual(str(item["Id"]), "korvane-agent")
        self.assertEqual(str(item["Title"]), "Журнал боёв")
        self.assertEqual(str(item["Status"]), "Active")

        # The picture the host draws: a file named after the icon in the item's theme folder.
        icon = Path(str(item["IconThemePath"])) / (str(item["IconName"]) + ".png")
        # Kept for a person to look at: the icon exactly as the tray host receives it.
        shutil.copyfile(icon, Path(__file__).resolve().parent / "tray_icon.png")
        width, height, rows = png_pixels(icon)
        self.assertEqual((width, height), (64, 64))
        probes = {(0, 0): (0, 0, 0, 0), (32, 31): (99, 160, 140, 255), (32, 40): (16, 20, 24, 255),
                  (7, 32): (99, 160, 140, 255), (32, 60): (0, 0, 0, 0)}
        for (x, y), want in probes.items():
            self.assertEqual(tuple(rows[y][x * 4:x * 4 + 4]), want, (x, y))

        menu_path = str(item["Menu"])
        entries = menu_entries(self.layout(owner, menu_path))
        self.assertEqual([(label, enabled, kind) for _, label, enabled, kind in entries], [
            ("Открыть журнал", True, "standard"),
            ("Отправлено 12, в очереди 3", False, "standard"),
            ("", True, "separator"),
            ("Выйти", True, "standard"),
        ])
        ids = {label: item_id for item_id, label, _, _ in entries}

        # An upload moves a battle: the line follows without the menu being opened.
        self.home.set_status(1, "pending", "sent")
        harness.wait_for("the status line to follow the upload",
                         lambda: [label for _, label, _, _ in menu_entries(self.layout(owner, menu_path))
                                  if label.startswith("Отправлено")] == ["Отправлено 13, в очереди 2"],
                         timeout=15, step=0.05, pump=pump, detail=lambda: menu_entries(self.layout(owner, menu_path)))

        # "Открыть журнал" opens the interface in the browser (once more: the application may have
        # opened it at start-up already).
        def journal_opens():
            return [c for c in self.home.calls_of("xdg-open") if c.startswith("http://127.0.0.1:")]
        before = len(journal_opens())
        self.click(owner, menu_path, ids["Открыть журнал"])
        harness.wait_for("the journal opened in the browser", lambda: len(journal_opens()) > before, timeout=10,
                         step=0.05, detail=lambda: self.home.calls_of("xdg-open"))

        # "Выйти" ends the application, having asked it to quit once.
        self.click(owner, menu_path, ids["Выйти"], ends_application=True)
        try:
            self.process.wait(15)
        except Exception:
            self.fail("the application did not end after Выйти: " + self.home.log()[-3000:])
        self.assertEqual(self.process.returncode, 0, self.home.output())
        self.assertEqual(self.home.log().count("выход из меню иконки"), 1, self.home.log())

    def test_sigterm_ends_the_tray(self):
        watcher = Watcher(self.bus)
        self.start()
        self.registered_item(watcher)
        self.assertEqual(harness.end(self.process, timeout=10), 0, self.home.output())

    def test_without_a_tray_host_the_browser_window_opens(self):
        # A session bus but no watcher on it: no icon would ever be drawn.
        self.start()
        harness.wait_for("the interface opened in the browser", lambda: self.process.poll() is not None or [
            c for c in self.home.calls_of("xdg-open") if c.startswith("http://127.0.0.1:")], timeout=30, step=0.05,
                         detail=lambda: self.home.calls_of("xdg-open"))
        self.assertIsNone(self.process.poll(), self.home.output())
        # A desktop without a tray host is no failure: nothing about the icon above DEBUG.
        self.assertNotIn("иконка в трее не создалась", self.home.log())
        self.assertEqual(harness.end(self.process, timeout=10), 0, self.home.output())


if __name__ == "__main__":
    unittest.main()
