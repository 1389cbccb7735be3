// x_window.cpp - a small X client for finding, inspecting and driving a window
#include "testkit/x_window.h"

#include "testkit/poll_until.h"

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <chrono>
#include <cstring>

namespace xwin {

namespace {

// Windows under test come and go at their own pace: a request about one that
// has just gone must not end the client, as Xlib's default handler would.
int ignoreError(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

Connection::Connection(const std::string& displayName)
    : display(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str())) {
    // The handler is process-wide, not per connection, so one Connection covers every display open
    // in the process. Failed requests then surface only as zero or null results, which the
    // functions below check. A lost server is a separate I/O error that this doesn't catch.
    XSetErrorHandler(ignoreError);
}

Connection::~Connection() {
    // XOpenDisplay gives null when no server answers, and XCloseDisplay must not be handed that.
    if (display) {
        XCloseDisplay(display);
    }
}

std::string windowName(Display* d, Window w) {
    XTextProperty prop;
    std::string name;
    // The bytes are copied as they stand, whatever encoding the property names, and nitems gives
    // their length. A window without a name yields an empty string.
    if (XGetWMName(d, w, &prop) && prop.value) {
        name.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
        XFree(prop.value);
    }
    return name;
}

FrameExtents frameExtents(Display* d, Window w) {
    FrameExtents extents{0, 0, 0, 0};
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A missing property still returns Success, with data left null, so both are tested. The 4 is
    // a length in 32-bit units: one each for left, right, top and bottom.
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data) {
        if (format == 32 && count == 4) {
            const long* values =
                reinterpret_cast<const long*>(data); // Xlib's 32-bit items are longs
            extents = {values[0], values[1], values[2], values[3]};
        }
        XFree(data);
    }
    return extents;
}

bool isViewable(Display* d, Window w) {
    XWindowAttributes attributes;
    // IsViewable needs every ancestor mapped too; a mapped window inside an unmapped parent is
    // IsUnviewable.
    return XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable;
}

namespace {

Window search(Display* d, Window w, const std::string& name) {
    // Depth first, a window before its children, so where a parent and its child share the name
    // the parent is returned.
    if (windowName(d, w) == name && isViewable(d, w)) {
        return w;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    // A window that vanished during the walk fails here and counts as having no match, and the
    // search goes on with its siblings.
    if (XQueryTree(d, w, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            found = search(d, children[i], name);
        }
        if (children) {
            XFree(children);
        }
    }
    return found;
}

void send(Display* d, Window w, long mask, XEvent& event) {
    // With propagate True, an event that no client selected on `w` climbs to its ancestors. An
    // empty mask sends it to the client that created `w`.
    XSendEvent(d, w, True, mask, &event);
    XFlush(d);
}

} // namespace

Window findWindow(Display* d, const std::string& name) {
    return search(d, DefaultRootWindow(d), name);
}

Window waitForWindow(Display* d, const std::string& name, int timeoutMs) {
    Window found = 0;
    pollUntil([&] { return (found = findWindow(d, name)) != 0; }, timeoutMs, 20);
    return found;
}

void watchStructure(Display* d, Window w) {
    // This replaces the mask this connection had on `w`; other clients' masks are their own.
    XSelectInput(d, w, StructureNotifyMask);
    // The round trip ensures the selection is in force on return, so a change made next through
    // another connection is reported.
    XSync(d, False);
}

bool waitForConfigure(Display* d, Window w, int width, int height, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Xlib may already have read events off the socket, where poll can't see them, so its
        // queue is emptied before each wait. XPending also flushes pending requests. Even a zero
        // time-out gets this one look.
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ConfigureNotify && e.xconfigure.window == w &&
                e.xconfigure.width == width && e.xconfigure.height == height) {
                return true;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        // The result isn't needed: after an event, a time-out or a signal, the loop looks at the
        // queue and the clock again.
        poll(&p, 1, static_cast<int>(left));
    }
}

Geometry geometry(Display* d, Window w) {
    XWindowAttributes attributes;
    Geometry g{0, 0, 0, 0};
    if (!XGetWindowAttributes(d, w, &attributes)) {
        return g;
    }
    Window child;
    // The attributes' own x and y are relative to the parent, which may be a window manager's
    // frame, so the window's origin is translated to root coordinates instead.
    XTranslateCoordinates(d, w, attributes.root, 0, 0, &g.x, &g.y, &child);
    g.width = attributes.width;
    g.height = attributes.height;
    return g;
}

VisualFacts visualFacts(Display* d, Window w) {
    VisualFacts facts{false, false, 0};
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, w, &attributes)) {
        return facts;
    }
    XVisualInfo wanted;
    wanted.visualid = XVisualIDFromVisual(attributes.visual);
    int count = 0;
    XVisualInfo* info = XGetVisualInfo(d, VisualIDMask, &wanted, &count);
    if (info && count > 0) {
        int value = 0;
        // glXGetConfig returns 0 on success, hence the == 0 before the value is believed.
        facts.rgba = glXGetConfig(d, info, GLX_RGBA, &value) == 0 && value;
        facts.doubleBuffer = glXGetConfig(d, info, GLX_DOUBLEBUFFER, &value) == 0 && value;
        if (glXGetConfig(d, info, GLX_DEPTH_SIZE, &value) == 0) {
            facts.depthBits = value;
        }
    }
    if (info) {
        XFree(info);
    }
    return facts;
}

namespace {

// A zeroed input event of a key, button or motion kind, addressed to `w`.
template <typename E> E inputEvent(Display* d, Window w, int x = 0, int y = 0) {
    E e;
    std::memset(&e, 0, sizeof e);
    e.display = d;
    e.window = w;
    e.root = DefaultRootWindow(d);
    e.time = CurrentTime;
    e.same_screen = True;
    e.x = x;
    e.y = y;
    return e;
}

} // namespace

void sendKey(Display* d, Window w, const char* keysymName, unsigned state) {
    XEvent event;
    event.xkey = inputEvent<XKeyEvent>(d, w);
    // The keycode names a key, not a character: "a" and "A" usually share one, so a capital also
    // needs ShiftMask in `state`.
    event.xkey.keycode = XKeysymToKeycode(d, XStringToKeysym(keysymName));
    event.xkey.state = state;
    // `type` shares storage with the first field of event.xkey, which the assignment above zeroed,
    // so it has to be set afterwards.
    event.type = KeyPress;
    send(d, w, KeyPressMask, event);
    event.type = KeyRelease;
    send(d, w, KeyReleaseMask, event);
}

void sendClick(Display* d, Window w, int x, int y, unsigned button) {
    XEvent event;
    event.xbutton = inputEvent<XButtonEvent>(d, w, x, y);
    event.xbutton.button = button;
    event.type = ButtonPress;
    send(d, w, ButtonPressMask, event);
    event.type = ButtonRelease;
    // The state is that from just before the event, so only the release shows the button held.
    // Button 3 gives Button1Mask << 2, which is Button3Mask.
    event.xbutton.state = Button1Mask << (button - 1);
    send(d, w, ButtonReleaseMask, event);
}

void sendMotion(Display* d, Window w, int x, int y) {
    XEvent event;
    event.xmotion = inputEvent<XMotionEvent>(d, w, x, y);
    event.type = MotionNotify;
    send(d, w, PointerMotionMask, event);
}

void sendDeleteWindow(Display* d, Window w) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // No event mask is given, so the message reaches the window's creator whatever it selected.
    send(d, w, NoEventMask, event);
}

void killClient(Display* d, Window w) {
    XKillClient(d, w);
    // Returns once the server has handled the kill request.
    XSync(d, False);
}

Image grab(Display* d, Window w) {
    Image image;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, w, &attributes)) {
        return image;
    }
    // The server refuses this for a window that isn't viewable or reaches past the screen's edge;
    // the result is then null and the caller gets an empty image.
    XImage* x = XGetImage(d, w, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!x) {
        return image;
    }
    image.width = x->width;
    image.height = x->height;
    image.rgb.reserve(std::size_t(image.width) * image.height * 3);
    for (int row = 0; row < image.height; ++row) {
        for (int col = 0; col < image.width; ++col) {
            const unsigned long pixel = XGetPixel(x, col, row);
            // Xvfb's 24-bit TrueColor: 8 bits a channel at the visual's masks.
            auto channel = [pixel](unsigned long mask) {
                int shift = 0;
                while (mask && !(mask & 1)) {
                    mask >>= 1;
                    ++shift;
                }
                return static_cast<std::uint8_t>((pixel >> shift) & 0xFF);
            };
            image.rgb.push_back(channel(x->red_mask));
            image.rgb.push_back(channel(x->green_mask));
            image.rgb.push_back(channel(x->blue_mask));
        }
    }
    XDestroyImage(x);
    return image;
}

} // namespace xwin
