// x_window.h - a small X client for finding, inspecting and driving a window
#pragma once

#include "testkit/picture.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace xwin {

// An open display connection, closed on destruction.
class Connection {
  public:
    explicit Connection(const std::string& displayName);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return display != nullptr; }
    Display* get() const { return display; }

  private:
    Display* display;
};

// The first viewable window whose name is exactly `name`, or 0.
Window findWindow(Display* d, const std::string& name);
// Polls findWindow until it finds one or `timeoutMs` pass; 0 on time-out.
Window waitForWindow(Display* d, const std::string& name, int timeoutMs);

struct Geometry {
    int x, y; // top-left of the client area, in root coordinates
    int width, height;
};
Geometry geometry(Display* d, Window w);
// The frame a window manager drew around `w` (_NET_FRAME_EXTENTS), in pixels;
// all 0 where there is none.
struct FrameExtents {
    long left, right, top, bottom;
};
FrameExtents frameExtents(Display* d, Window w);
bool isViewable(Display* d, Window w);
std::string windowName(Display* d, Window w);

// The GLX facts of the window's visual.
struct VisualFacts {
    bool rgba;
    bool doubleBuffer;
    int depthBits;
};
VisualFacts visualFacts(Display* d, Window w);

// Asks the server for `w`'s structure events (StructureNotifyMask) on this
// connection, besides those its own client selects. Call before the change.
void watchStructure(Display* d, Window w);
// Waits for a ConfigureNotify of `w` with the given size on a watched window;
// false on time-out. Other events in the queue are dropped.
bool waitForConfigure(Display* d, Window w, int width, int height, int timeoutMs);

// Synthetic events, as a window manager or xdotool's --window sends them.
// `state` holds the modifiers held with the key (ShiftMask, ControlMask, ...).
void sendKey(Display* d, Window w, const char* keysymName, unsigned state = 0);
void sendClick(Display* d, Window w, int x, int y, unsigned button);
void sendMotion(Display* d, Window w, int x, int y);
// The close request of the window manager protocol (WM_DELETE_WINDOW).
void sendDeleteWindow(Display* d, Window w);
// Has the server close the connection of the client that made `w`, as xkill does.
void killClient(Display* d, Window w);

// Three bytes a pixel, top row first: the picture a PNG file holds.
using Image = testkit::Picture;
// The window's client area as it is on the screen now.
Image grab(Display* d, Window w);

} // namespace xwin
