// offscreen_gl.h - a desktop GL context with no window system, and a
// framebuffer to draw the scene into and read it back from
#pragma once

#include "capture/stop.h"

#include <cstdint>
#include <string>

namespace capture {

// A frame's pixel as read back: red, green and blue, then a byte that is not
// part of the picture (GL's alpha) and that everything reading it ignores.
constexpr int FRAME_PIXEL_BYTES = 4;

// Whether llvmpipe has the `renderers` threads it was asked for: it waits
// for ever, at the first frame, for one it could not start (under a limit
// on processes that other processes reached first). Call once the first
// context is made, with the process's threads before it was (`before`, 0
// where unknown); true where the GL is not llvmpipe or was asked for none.
// Fewer new threads than renderers tell at once; else the renderers, which
// name themselves as they start, are waited for, a second at most, or
// until `stop`: then true, as the run ends by the stop. Where they cannot be
// counted (no /proc), false: what cannot be told is not taken as started.
bool renderersStarted(int renderers, unsigned long before, const Stop& stop);

// Whether this process can count its threads and read their names, as
// renderersStarted does: where it cannot, llvmpipe is given no renderers.
bool renderersCountable();

class OffscreenGl {
  public:
    OffscreenGl() = default;
    ~OffscreenGl();
    OffscreenGl(const OffscreenGl&) = delete;
    OffscreenGl& operator=(const OffscreenGl&) = delete;

    // A compatibility-profile context through EGL, made current on this
    // thread: on Mesa's surfaceless platform, or else on the default display.
    // False with `error` set.
    bool create(std::string& error);

    // The largest width and height a framebuffer may have.
    int maxSize() const { return limit; }

    // A framebuffer of that size, RGBA8 colour and 24-bit depth as the
    // window's visual has (but no stencil, which the program never uses),
    // bound for drawing with the viewport covering it and the state that
    // the program's start-up sets. The
    // projection turns the picture upside down, so that the framebuffer's
    // rows are rasterised as a window's are, and come out top row first.
    bool setSize(int width, int height, std::string& error);

    // Reads the drawn frame: width * height pixels of FRAME_PIXEL_BYTES each,
    // top row first.
    void read(std::uint8_t* pixels) const;

  private:
    void* display = nullptr; // EGLDisplay
    void* context = nullptr; // EGLContext
    unsigned framebuffer = 0, colour = 0, depth = 0;
    int limit = 0, width = 0, height = 0;
};

} // namespace capture
