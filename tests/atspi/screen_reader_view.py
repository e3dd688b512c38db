#!/usr/bin/python3
"""The window as a screen reader reads it over AT-SPI.

Run inside its own D-Bus session and X display:
    dbus-run-session -- xvfb-run -a python3 screen_reader_view.py build/tests/atspi_window

Starts the window with a pseudo-terminal as its first serial port, then reads, as a screen
reader would: the names of the controls, the indicators' states before and after the serial
port is opened and a TCP link to a listener on 127.0.0.1 is made, the status text after the
connect, and the received text, caret and selection of the network receive view. It listens
for the announcements a screen reader speaks whatever has the focus: with Qt 6.8 and later,
one for each change of an indicator and each new status text, and none while a flood of data
arrives; Qt 6.4 has none, and the button that was pressed says its new caption instead. Every
wait is bounded; any failure ends the run with a message and exit status 1.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import time
import tty

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

WAIT_SECONDS = 20
failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def pump():
    """Lets queued AT-SPI events reach their listeners."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(what, probe, seconds=WAIT_SECONDS):
    """Polls probe() until it returns something true, for at most seconds."""
    deadline = time.monotonic() + seconds
    while True:
        pump()
        try:
            value = probe()
        except Exception:  # the object may not be there yet
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            check(False, "in time: " + what)
            return None
        time.sleep(0.05)


def fresh(accessible, attribute):
    """Reads an attribute from the application, not from the client's cache."""
    accessible.clearCache()
    return getattr(accessible, attribute)


def descendants(root):
    found = []
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        found.append(node)
        stack.extend(node[i] for i in range(node.childCount))
    return found


def find_application(process):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == process.pid:
            return app
    return None


def by_name(root, name, role=None):
    return [
        a
        for a in descendants(root)
        if a.name == name and (role is None or a.getRole() == role)
    ]


def one(root, name, role=None):
    matches = by_name(root, name, role)
    check(len(matches) == 1, "one control named %r (found %d)" % (name, len(matches)))
    return matches[0] if matches else None


def press(button):
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("Press") if "Press" in names else 0)


class EventLog:
    """Remembers the AT-SPI events that reach a screen reader."""

    def __init__(self, *kinds):
        self.events = []
        self.kinds = kinds
        for kind in kinds:
            pyatspi.Registry.registerEventListener(self.seen, kind)

    def seen(self, event):
        self.events.append((event.type, event.source, event.any_data))

    def of(self, kind, source):
        return [e for e in self.events if e[0] == kind and e[1] == source]

    def announcements(self):
        return [str(e[2]) for e in self.events if e[0] == ANNOUNCEMENT]


ANNOUNCEMENT = "object:announcement"


def told(log, button, caption, before):
    """The focused button's caption changed to caption, and a screen reader was told: a new
    name since it had had before changes."""
    wait_for("%s's new caption is told" % caption, lambda: len(log.of(
        "object:property-change:accessible-name", button)) > before)
    check(fresh(button, "name") == caption, "the focused button now reads %r" % caption)


def toolkit_version(app):
    try:
        return tuple(int(part) for part in app.get_toolkit_version().split(".")[:2])
    except Exception:
        return (0, 0)


def main():
    host = sys.argv[1]

    master, slave = os.openpty()
    tty.setraw(slave)
    device = os.ttyname(slave)
    os.close(slave)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]

    # Listening before the window starts: it sends only the kinds of event that someone has
    # asked for, and learns of them at start.
    log = EventLog("object:property-change:accessible-description",
                   "object:property-change:accessible-name", ANNOUNCEMENT)

    env = dict(os.environ)
    env["QT_QPA_PLATFORM"] = "xcb"
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    env["QT_ACCESSIBILITY"] = "1"
    process = subprocess.Popen([host, device], env=env)
    peer = None
    try:
        app = wait_for("the window appears on the accessibility bus",
                       lambda: find_application(process) if process.poll() is None else None)
        if app is None:
            return
        window = wait_for("the window's controls", lambda: by_name(app, "串口指示灯") and app)
        if window is None:
            return

        # Names, as a screen reader announces each control.
        names = {
            "IP地址": pyatspi.ROLE_TEXT,
            "端口": pyatspi.ROLE_TEXT,
            "串口号": pyatspi.ROLE_COMBO_BOX,
            "波特率": pyatspi.ROLE_COMBO_BOX,
            "网络模式": pyatspi.ROLE_COMBO_BOX,
            "串口指示灯": pyatspi.ROLE_IMAGE,
            "网络指示灯": pyatspi.ROLE_IMAGE,
            "状态栏": pyatspi.ROLE_STATUS_BAR,
        }
        found = {name: one(app, name, role) for name, role in names.items()}
        if os.environ.get("ATSPI_DUMP"):
            for a in descendants(app):
                print(a.getRoleName(), repr(a.name), repr(a.description))
        check(len(by_name(app, "发送区", pyatspi.ROLE_TEXT)) == 2, "two send areas named 发送区")
        serial_light, network_light = found["串口指示灯"], found["网络指示灯"]
        status = found["状态栏"]
        if None in (serial_light, network_light, status):
            return

        # Announcements came with Qt 6.8; before, only the control with the focus is heard.
        announces = toolkit_version(app) >= (6, 8)
        print("      Qt %s: %s" % (app.get_toolkit_version(), "announcements" if announces
                                    else "no announcements; the pressed button's new caption"),
              flush=True)
        heard = []

        def heard_anew(what, expected):
            """Waits for the announcements expected since the last call, and only them."""
            if announces:
                wait_for(what, lambda: len(log.announcements()) >= len(heard) + len(expected))
            pump()
            new = log.announcements()[len(heard):]
            heard.extend(new)
            check(new == (expected if announces else []),
                  "%s: announced %r" % (what, new))

        # Both links down at start.
        check(fresh(serial_light, "description") == "灭", "serial indicator out at start")
        check(fresh(network_light, "description") == "灭", "network indicator out at start")

        # Open the serial port: its indicator lights, and says so.
        button1 = one(app, "打开串口", pyatspi.ROLE_PUSH_BUTTON)
        button1.queryComponent().grabFocus()
        press(button1)
        wait_for("serial indicator lit after open",
                 lambda: fresh(serial_light, "description") == "亮")
        check(fresh(serial_light, "description") == "亮", "serial indicator lit after open")
        wait_for("the serial indicator's change is announced", lambda: log.of(
            "object:property-change:accessible-description", serial_light))
        check(fresh(network_light, "description") == "灭", "network indicator still out")
        heard_anew("the serial port opened", ["串口指示灯 亮"])
        # The button keeps the focus, and a screen reader speaks its new caption.
        told(log, button1, "关闭串口", 0)

        # Connect to the listener.
        port_edit = found["端口"]
        port_edit.queryEditableText().setTextContents(str(port))
        wait_for("the port is typed in", lambda: port_edit.queryText().getText(0, -1) == str(port))
        button4 = one(app, "连接", pyatspi.ROLE_PUSH_BUTTON)
        button4.queryComponent().grabFocus()
        press(button4)
        ready, _, _ = select.select([listener], [], [], WAIT_SECONDS)
        if not check(bool(ready), "the window connects to the listener"):
            return
        peer, _ = listener.accept()
        wait_for("network indicator lit after connect",
                 lambda: fresh(network_light, "description") == "亮")
        check(fresh(network_light, "description") == "亮", "network indicator lit after connect")
        wait_for("the network indicator's change is announced", lambda: log.of(
            "object:property-change:accessible-description", network_light))

        # The status text is readable, and its change was announced once.
        panel = wait_for("the status panel", lambda: status[0])
        expected = "已经连接到 127.0.0.1"
        wait_for("the status text", lambda: fresh(panel, "name") == expected)
        check(fresh(panel, "name") == expected, "status text reads %r" % expected)
        wait_for("the status text is announced", lambda: log.of(
            "object:property-change:accessible-name", panel))
        pump()
        check(len(log.of("object:property-change:accessible-name", panel)) == 1,
              "the status text is announced once")
        heard_anew("the TCP link came up", ["网络指示灯 亮", expected])
        told(log, button4, "断开", 0)

        # Data arrives in the network receive view.
        peer.sendall("hello 你好".encode("gbk"))
        views = [a for a in descendants(app)
                 if a.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
                 and a.name.strip() == "接收区"]
        check(len(views) == 2, "two receive views")
        if len(views) != 2:
            return
        # The network half is on the right.
        views.sort(key=lambda a: a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).x)
        serial_view, memo3 = views
        text = memo3.queryText()
        wait_for("the received text", lambda: text.getText(0, -1) == "hello 你好")
        check(text.getText(0, -1) == "hello 你好", "Memo3 reads the received text")
        check(text.characterCount == 8, "Memo3 counts 8 characters")
        # An arrival selects from the selection's start to the end, the caret at the end.
        check(text.caretOffset == 8,
              "Memo3's caret at the end after an arrival (%d)" % text.caretOffset)
        check(text.getNSelections() == 1 and tuple(text.getSelection(0)) == (0, 8),
              "Memo3 selects what arrived (%d)" % text.getNSelections())
        check(serial_view.queryText().getText(0, -1) == "", "the serial view is still empty")
        text.setSelection(0, 6, 8)
        wait_for("the selection", lambda: tuple(text.getSelection(0)) == (6, 8))
        check(tuple(text.getSelection(0)) == (6, 8), "Memo3's selection reads back")
        check(text.getText(6, 8) == "你好", "the selected text")

        # A flood of data: shown, and announced as received text only, never as an
        # announcement.
        flood = b"0123456789abcdef" * (1 << 16)
        peer.sendall(flood + b"END")
        total = 8 + len(flood) + 3
        wait_for("the flood is shown", lambda: text.characterCount == total, seconds=60)
        check(text.getText(total - 3, total) == "END", "the flood is shown to its end")
        heard_anew("a flood of data arrived", [])

        # The peer goes: the link goes down, and says so.
        renamed = len(log.of("object:property-change:accessible-name", button4))
        peer.close()
        peer = None
        gone = "已经断开与 127.0.0.1 的连接。"
        wait_for("network indicator out after the peer left",
                 lambda: fresh(network_light, "description") == "灭")
        wait_for("the status text after the peer left", lambda: fresh(panel, "name") == gone)
        check(fresh(panel, "name") == gone, "status text reads %r" % gone)
        heard_anew("the TCP link went down", ["网络指示灯 灭", gone])
        told(log, button4, "连接", renamed)

        # Closing the serial port puts its indicator out again, and says so.
        press(one(app, "关闭串口", pyatspi.ROLE_PUSH_BUTTON))
        wait_for("serial indicator out after close",
                 lambda: fresh(serial_light, "description") == "灭")
        check(fresh(serial_light, "description") == "灭", "serial indicator out after close")
        wait_for("both changes of the serial indicator are announced", lambda: len(log.of(
            "object:property-change:accessible-description", serial_light)) == 2)
        heard_anew("the serial port closed", ["串口指示灯 灭"])
        time.sleep(0.5)
        heard_anew("half a second later", [])
    finally:
        if peer is not None:
            peer.close()
        listener.close()
        os.close(master)
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


if __name__ == "__main__":
    main()
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")
