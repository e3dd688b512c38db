#!/usr/bin/python3
"""The window as a native Wayland client, driven with a real pointer and keyboard.

Run by scripts/ci-wayland.sh, which starts Xvfb with its screen kept in a file (-fbdir), weston
with its X11 back end on that screen, and then:
    window_under_weston.py TCPCOM SCREEN-FILE OUTPUT-SIZE [SCREENSHOT.png]
with weston's output of OUTPUT-SIZE (e.g. 1024x768) in the top left corner of a larger screen,
and DISPLAY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR set. xdotool moves the X pointer and presses
keys; weston passes them on to its clients as a seat's pointer and keyboard do.

The checks:
- the window's client area is 630 × 531 pixels inside the title bar that Qt draws;
- every button that title bar shows is clicked, each in a run of its own where it ends one,
  and a double and a right click on the title bar: the program must go on running (only the
  close button ends it, with exit status 0), a maximized window fills the screen with its
  client area unchanged at its top left, and is 630 × 531 again when restored;
- weston's own maximize shortcut: the window takes the size, or is shown anew at its own;
- a click on "连接" with abc as the port opens a failure box that belongs to the window (its
  dialog parent in the protocol); every button of the box's title bar is clicked but its
  close button; while it is open, a click on the window opens no second box; its close button
  closes it;
- text typed into the network send area after a connect, sent by "发 送", reaches the peer.
After each step the program must run and its protocol log hold no error. The screen is read
from Xvfb's file, the program's requests from its protocol log (WAYLAND_DEBUG); every wait is
bounded. Any failure ends the run with a message and exit status 1.
"""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

from screen import Frame, Rect, changed_region

BACKGROUND = 0xFF00FF        # weston's desktop, as scripts/ci-wayland.sh sets it
FORM_COLOUR = 0x99B4D1       # the window's own background (src/app/theme.cpp)
CLIENT = (630, 531)
WAIT_SECONDS = 15
PROTOCOL_FAULTS = ("Protocol error", "fatal error", "does not match the configured")

# Places in the client area (src/app/form1.cpp): Edit2, Button4 "连接", Memo4, Button3 "发 送",
# Button6 "清 空".
EDIT2 = (438 + 22, 20 + 10)
BUTTON4 = (575 + 21, 17 + 12)
MEMO4_BELOW_TEXT = (312 + 12 + 140, 368 + 19 + 60)
BUTTON3 = (312 + 214 + 37, 368 + 103 + 12)
BUTTON6 = (312 + 214 + 37, 56 + 271 + 12)
BUTTON6_SIDE = (312 + 214 - 20, 56 + 271 + 12)   # beside it, in the group box

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


class Failed(Exception):
    pass


def require(condition, what):
    if not check(condition, what):
        raise Failed(what)


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


class Screen:
    """The X screen, with weston's output in its top left corner and room beside it where
    the pointer waits while the screen is read, outside weston's reach."""

    def __init__(self, path, output):
        self.path = path
        self.size = output
        probe = Frame(path)
        self.parking = (probe.width - 10, probe.height - 10)
        # weston keeps drawing its pointer where the pointer left its output: in this corner,
        # whose few pixels are read as desktop.
        self.corner = Rect(output.right - 12, output.bottom - 12, 12, 12)
        if output.contains(Rect(*self.parking, 1, 1)):
            raise ValueError("no room for the pointer beside weston's output")

    def frame(self):
        return Frame(self.path, self.size, hidden=self.corner, background=BACKGROUND)

    def still(self, seconds=WAIT_SECONDS):
        """A frame once the screen has not changed for a moment (weston and Qt draw at will)."""
        self.park()
        deadline = time.monotonic() + seconds
        last = self.frame()
        while True:
            time.sleep(0.25)
            now = self.frame()
            if now.pixels == last.pixels or time.monotonic() > deadline:
                return now
            last = now

    def park(self):
        xdotool("mousemove", self.size.right - 1, self.size.bottom - 1, "sleep", 0.1,
                "mousemove", *self.parking)

    @staticmethod
    def click(x, y, button=1, repeat=1):
        xdotool("mousemove", x, y, "sleep", 0.2, "click", "--repeat", repeat, "--delay", 120,
                button)
        time.sleep(0.3)


class Window:
    """Where a window stands on the screen: its surface, and inside it the client area."""

    def __init__(self, frame):
        self.frame = frame
        self.surface = frame.bounds_not_of_colour(BACKGROUND)
        self.form = frame.bounds_of_colour(FORM_COLOUR)
        if self.surface is None or self.form is None:
            raise Failed("no window on the screen")
        self.left = self.form.x - self.surface.x
        self.top = self.form.y - self.surface.y
        self.right = self.surface.right - self.form.right

    def origin(self):
        return self.form.x, self.form.y

    def client(self):
        # Qt's title bars draw the bottom border as wide as the side ones.
        height = self.surface.bottom - self.left - self.form.y
        return Rect(self.form.x, self.form.y, self.form.width, height)

    def at(self, point):
        return self.form.x + point[0], self.form.y + point[1]

    def title_buttons(self):
        """The centres of the marks at the right end of the title bar, left to right: the
        buttons the title bar shows. They stand a few pixels apart; the title is further."""
        top, band = self.surface.y, max(self.top, 1)
        x1 = self.surface.right - self.right
        ground = self.frame.pixel(x1 - 1, top + band // 2)
        buttons, end, gap = [], None, 0
        for x in range(x1 - 1, self.surface.x + self.left, -1):
            marked = any(self.frame.pixel(x, y) != ground for y in range(top + 4, top + band - 2))
            if marked:
                if end is None:
                    end = x
                gap = 0
                continue
            if end is not None:
                if end - x >= 4:
                    buttons.insert(0, ((x + 1 + end) // 2, top + band // 2))
                end = None
            gap += 1
            if buttons and gap > 16:
                break
        return buttons


class Program:
    started = []

    def __init__(self, binary):
        Program.started.append(self)
        self.log = tempfile.NamedTemporaryFile(prefix="tcpcom-wayland-", suffix=".log")
        # The client's side of the protocol is logged, to see which window a box belongs to.
        env = dict(os.environ, QT_QPA_PLATFORM="wayland", WAYLAND_DEBUG="client")
        with open(self.log.name, "ab") as out:
            self.process = subprocess.Popen([binary], env=env, stdout=out,
                                            stderr=subprocess.STDOUT)

    def running(self):
        return self.process.poll() is None

    def output(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def newest_window_size(self):
        """The size of the window the program made last, as it told the compositor."""
        log = self.output()
        made = list(re.finditer(r"-> (xdg_surface[@#]\d+)\.get_toplevel\(", log))
        if not made:
            return None
        last = made[-1]
        sizes = re.findall(re.escape(last.group(1)) + r"\.set_window_geometry\(-?\d+, -?\d+, (\d+), (\d+)\)",
                           log[last.end():])
        return tuple(map(int, sizes[-1])) if sizes else None

    def healthy(self):
        return not any(fault in self.output() for fault in PROTOCOL_FAULTS)

    def stop(self):
        """Ends the program as a session's end does; whether it ended within 10 s."""
        if self.running():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return False
        return True

    def wait_ended(self, seconds=5):
        try:
            self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            pass
        return not self.running()


def wait_for_window(screen, program):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if not program.running():
            require(False, "the program runs")
        frame = screen.still()
        try:
            window = Window(frame)
            if (window.form.width, window.form.height) >= (CLIENT[0], 400):
                return window
        except Failed:
            pass
        time.sleep(0.2)
    raise Failed("the window shows within %d s" % WAIT_SECONDS)


def start(binary, screen, what):
    program = Program(binary)
    window = wait_for_window(screen, program)
    client = window.client()
    require((client.width, client.height) == CLIENT,
            "%s: client area %dx%d (surface %r)" % (what, client.width, client.height,
                                                   window.surface))
    return program, window


def same_client(before, after):
    """Whether the client area looks the same in both (each at its own place)."""
    a = before.frame.block(Rect(*before.origin(), *CLIENT))
    b = after.frame.block(Rect(*after.origin(), *CLIENT))
    return a == b


def after_click(program, what):
    require(program.running(), what + ": the program still runs")
    require(program.healthy(), what + ": no protocol error")


def use(screen, program, window, what):
    """The pointer over a button and away: the window draws itself anew, and shows the
    window system a size that has to be the right one."""
    xdotool("mousemove", *window.at(BUTTON6))
    time.sleep(0.5)
    screen.park()
    time.sleep(0.5)
    after_click(program, what + ", then the pointer over the window")


def title_bar(binary, screen, screenshot):
    """Clicks every button of the window's title bar, each in a fresh run where it ends one."""
    program, normal = start(binary, screen, "at start")
    if screenshot:
        normal.frame.png(normal.surface, screenshot, clear=BACKGROUND)
    buttons = normal.title_buttons()
    check(len(buttons) >= 1, "the title bar shows %d buttons" % len(buttons))
    print("      window %r, client at %r, buttons at %r"
          % (normal.surface, normal.origin(), buttons), flush=True)
    for index in range(len(buttons)):
        if not program.running():
            program, normal = start(binary, screen, "started again")
        x, y = normal.title_buttons()[index]
        screen.click(x, y)
        name = "title bar button %d of %d" % (index + 1, len(buttons))
        if not program.running():
            require(program.wait_ended() and program.process.returncode == 0,
                    name + " closes the window: the program ends with exit status 0")
            require(program.healthy(), name + ": no protocol error")
            continue
        after_click(program, name)
        frame = screen.still()
        if frame.bounds_of_colour(FORM_COLOUR) is None:
            print("      %s minimized the window" % name, flush=True)
            time.sleep(0.5)
            after_click(program, name + " (minimized)")
            require(program.stop(), name + ": the program then ends on SIGTERM")
            continue
        now = Window(frame)
        use(screen, program, now, name)
        if now.surface == normal.surface:
            print("      %s changed nothing" % name, flush=True)
            continue
        maximized(screen, program, normal, now, name)
        # The same button, where it now is, puts the window back.
        x, y = now.title_buttons()[index]
        screen.click(x, y)
        after_click(program, name + " again")
        restored = Window(screen.still())
        use(screen, program, restored, name + " again")
        client = restored.client()
        check((client.width, client.height) == CLIENT,
              name + " again: client area %dx%d" % (client.width, client.height))
        check(same_client(normal, restored), name + " again: the client area looks as before")
    if not program.running():
        program, normal = start(binary, screen, "started again")

    # A double click on the title bar maximizes with some title bars; a right click asks the
    # compositor for its window menu.
    x, y = normal.surface.x + 40, normal.surface.y + normal.top // 2
    screen.click(x, y, repeat=2)
    after_click(program, "a double click on the title bar")
    now = Window(screen.still())
    use(screen, program, now, "a double click on the title bar")
    if now.surface != normal.surface:
        maximized(screen, program, normal, now, "a double click")
        screen.click(now.surface.x + 40, now.surface.y + now.top // 2, repeat=2)
        after_click(program, "a double click on the title bar again")
        use(screen, program, Window(screen.still()), "a double click on the title bar again")
    screen.click(x, y, button=3)
    xdotool("key", "Escape")
    after_click(program, "a right click on the title bar")
    use(screen, program, Window(screen.still()), "a right click on the title bar")

    # weston's own shortcut maximizes the window with the keyboard focus, whatever its size
    # hints say; the window learns of it only from the size it is given. It may take the size,
    # or (where Qt fits the size given into the fixed one) show itself anew at its own size.
    name = "weston's maximize shortcut"
    screen.click(*normal.at(BUTTON6_SIDE))
    made = program.output().count(".get_toplevel(")
    xdotool("key", "super+shift+m")
    time.sleep(0.5)
    after_click(program, name)
    now = Window(screen.still())
    use(screen, program, now, name)
    if now.surface.width > normal.surface.width:
        maximized(screen, program, normal, now, name)
        xdotool("mousemove", *now.at(BUTTON6_SIDE), "key", "super+shift+m")
        time.sleep(0.5)
        after_click(program, name + " again")
        now = Window(screen.still())
        use(screen, program, now, name + " again")
    else:
        shown_anew = program.output().count(".get_toplevel(") > made
        check(shown_anew, "%s: the window was shown anew at its own size" % name)
    client = now.client()
    check((client.width, client.height) == CLIENT,
          "after %s: client area %dx%d" % (name, client.width, client.height))
    return program


def maximized(screen, program, normal, now, what):
    print("      %s: window %r, client at %r" % (what, now.surface, now.origin()), flush=True)
    check(now.surface.width > normal.surface.width and now.surface.height > normal.surface.height,
          what + " maximizes the window")
    check(same_client(normal, now), what + ": the client area is unchanged at its place")
    time.sleep(1)
    after_click(program, what + ", a second later")


def locate(frame, region, size):
    """Where a window of the given size lies in or about region: the place where its outer
    border all round is of the colour most of region has (Qt's title bars and boxes are
    of the window colour). region may hold changes beside it, or miss edges of it."""
    width, height = size
    counts = {}
    for y in range(region.y, region.bottom, 2):
        for x in range(region.x, region.right, 2):
            colour = frame.pixel(x, y)
            counts[colour] = counts.get(colour, 0) + 1
    ground = max(counts, key=counts.get)
    area = frame.area
    best, place = -1, None
    for y in range(max(region.y - 8, area.y), min(region.bottom + 8 - height, area.bottom - height) + 1):
        for x in range(max(region.x - 8, area.x), min(region.right + 8 - width, area.right - width) + 1):
            lines = ([(x + i, y + 1) for i in range(4, width - 4, 3)]
                     + [(x + i, y + height - 2) for i in range(4, width - 4, 3)]
                     + [(x + 1, y + j) for j in range(4, height - 4, 3)]
                     + [(x + width - 2, y + j) for j in range(4, height - 4, 3)])
            score = sum(frame.pixel(px, py) == ground for px, py in lines)
            if score > best:
                best, place = score, Rect(x, y, width, height)
    return place


def box_on(frame, surface, like):
    """A window without the form's colour (a box) at surface, with the title bar of like."""
    box = Window.__new__(Window)
    box.frame, box.surface = frame, surface
    box.left, box.top, box.right = like.left, like.top, like.right
    return box


class Box:
    """A failure box opened by a click on "连接" with abc as the port."""

    def __init__(self, screen, program):
        self.screen, self.program = screen, program
        self.window = Window(screen.still())
        x, y = self.window.at(EDIT2)
        screen.click(x, y, repeat=3)
        xdotool("type", "--delay", 50, "abc")
        self.before = screen.still()
        x, y = self.window.at(BUTTON4)
        screen.click(x, y)
        after_click(program, "连接 with abc as the port")
        self.find()

    def find(self):
        frame = self.screen.still()
        region = changed_region(self.before, frame, self.screen.size)
        require(region is not None and region.width > 100 and region.height > 60,
                "a failure box shows (%r)" % region)
        size = self.program.newest_window_size()
        require(size is not None, "the box's size is known")
        self.decorated = box_on(frame, locate(frame, region, size), self.window)
        return self.decorated

    def change(self):
        """What differs from the screen before the box: None or a few pixels once it is gone."""
        return changed_region(self.before, self.screen.still(), self.screen.size)


def failure_box(binary, screen, program):
    """Opens a failure box, clicks the buttons of its title bar and closes it; returns the
    program, started again if a button hid the box."""
    box = Box(screen, program)
    # The protocol lets a client say which window a dialog belongs to, not where it goes;
    # weston places every window at random, where desktops centre a dialog on its window.
    parents = re.findall(r"(xdg_toplevel[@#]\d+)\.set_parent\((xdg_toplevel[@#]\d+)\)",
                         program.output())
    check(bool(parents), "the box belongs to the window (%s)"
          % ", ".join("%s of %s" % pair for pair in parents))
    print("      the box %r, the window %r" % (box.decorated.surface, box.window.surface),
          flush=True)
    count = len(box.decorated.title_buttons())
    check(count >= 1, "the box's title bar shows %d buttons" % count)
    # Every button but the close button, which is the last; from the right, as minimize,
    # which hides the box for good (it keeps the window from input), is left of maximize.
    for index in reversed(range(count - 1)):
        name = "the box's title bar button %d of %d" % (index + 1, count)
        screen.click(*box.decorated.title_buttons()[index])
        after_click(program, name)
        region = box.change()
        if region is None or region.width * region.height < box.decorated.surface.width * 20:
            print("      %s hid the box" % name, flush=True)
            program.stop()
            program, _ = start(binary, screen, "started again")
            box = Box(screen, program)
        elif region.width > box.decorated.surface.width:
            print("      %s made the box %r" % (name, region), flush=True)
            time.sleep(1)
            after_click(program, name + ", a second later")
            screen.click(*box_on(box.screen.still(), region, box.window).title_buttons()[index])
            after_click(program, name + " again")
            box.find()
    # Modal: a click on "连接" opens no second box (unless the box lies over it).
    if not box.find().surface.contains(Rect(*box.window.at(BUTTON4), 1, 1)):
        screen.click(*box.window.at(BUTTON4))
        after_click(program, "a click on 连接 while the box is open")
    buttons = box.find().title_buttons()
    if buttons:
        screen.click(*buttons[-1])
    else:
        xdotool("key", "Return")  # OK, where the title bar's buttons are not to be seen
    after_click(program, "the box's close button")
    left = box.change()
    check(left is None or left.width * left.height < 40 * 40,
          "the box is gone, and no second one came (%r)" % left)
    return program


def typing(screen, program, port, listener):
    window = Window(screen.still())
    x, y = window.at(EDIT2)
    screen.click(x, y, repeat=3)
    xdotool("type", "--delay", 50, str(port))
    x, y = window.at(BUTTON4)
    screen.click(x, y)
    ready, _, _ = select.select([listener], [], [], WAIT_SECONDS)
    require(bool(ready), "the window connects to the peer")
    peer, _ = listener.accept()
    try:
        x, y = window.at(MEMO4_BELOW_TEXT)
        screen.click(x, y)
        xdotool("key", "ctrl+End")
        xdotool("type", "--delay", 50, "hello wayland")
        x, y = window.at(BUTTON3)
        screen.click(x, y)
        peer.settimeout(WAIT_SECONDS)
        received = b""
        deadline = time.monotonic() + WAIT_SECONDS
        while b"hello wayland" not in received and time.monotonic() < deadline:
            try:
                chunk = peer.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            received += chunk
        check(received.endswith(b"hello wayland"),
              "the typed text reaches the peer (%r)" % received)
        after_click(program, "typing and sending")
    finally:
        peer.close()


def main():
    binary, screen_file, output = sys.argv[1], sys.argv[2], sys.argv[3]
    screenshot = sys.argv[4] if len(sys.argv) > 4 else None
    width, height = map(int, output.split("x"))
    screen = Screen(screen_file, Rect(0, 0, width, height))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("0.0.0.0", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    try:
        program = title_bar(binary, screen, screenshot)
        program = failure_box(binary, screen, program)
        typing(screen, program, port, listener)
        require(program.running(), "the program runs at the end")
        check(program.stop(), "the program ends on SIGTERM")
        check(program.healthy(), "no protocol error at all")
    except Failed as failure:
        if not failures:
            check(False, str(failure))
    finally:
        listener.close()
        for program in Program.started:
            program.stop()
        if failures:
            # What the program said, and the last of the protocol before it ended.
            output = Program.started[-1].output().splitlines() if Program.started else []
            said = [line for line in output if not line.startswith("[")]
            protocol = [line for line in output if line.startswith("[")][-20:]
            print("--- the last run's output:", *said, "--- its last requests and events:",
                  *protocol, sep="\n", flush=True)


if __name__ == "__main__":
    main()
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")
