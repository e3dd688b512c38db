#pragma once

class QWidget;

// Makes a top-level window of fixed size (its smallest and largest sizes equal) take whatever
// size the window system gives it while it holds the window maximized or full screen, and
// fixes the size again once the window is back to normal at its own size.
//
// A fixed size tells the window system that the window cannot be resized, and most of them
// then offer no way to maximize it. But a title bar that the program draws itself (Qt's own on
// Wayland) shows a maximize button regardless, and some compositors maximize on a shortcut. A
// Wayland compositor ends a client whose maximized window keeps a size other than the one it
// was given; so the window takes that size, and its controls keep their places inside it.
void FollowMaximizedState(QWidget *window);
