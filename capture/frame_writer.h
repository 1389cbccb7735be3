// frame_writer.h - where the captured frames go: PNG, GIF or Y4M
#pragma once

#include "capture/offscreen_gl.h"
#include "capture/options.h"
#include "capture/output_file.h"
#include "capture/plan.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace capture {

// Takes the frames of one capture in order. Every frame is width * height
// pixels of FRAME_PIXEL_BYTES, top row first.
class FrameWriter {
  public:
    virtual ~FrameWriter() = default;
    // False with `error` set, naming the file and the reason.
    virtual bool frame(long step, const std::uint8_t* pixels, std::string& error) = 0;
    // The same for a frame in a buffer of its own, which a writer that keeps
    // frames may take rather than copy: it leaves in its place a buffer for
    // a later frame to be drawn into, of any size (empty where it has none).
    virtual bool take(long step, std::vector<std::uint8_t>& pixels, std::string& error) {
        return frame(step, pixels.data(), error);
    }
    // Completes the output; nothing is in place under its name before this.
    virtual bool finish(std::string& error) = 0;
    // Bytes written so far, in every file of the output.
    virtual unsigned long long bytes() const = 0;
    // Frames written so far: all of them in their file, or in place.
    virtual long framesDone() const = 0;
    // After a failed write: it failed as standard output's reader went.
    virtual bool outputClosed() const { return false; }
};

// A writer for the options' format and size, coding on the `encoding`
// workers (a still uses none), its files told of the process by `watch`;
// null with `error` set when its output cannot be opened.
std::unique_ptr<FrameWriter> makeFrameWriter(const Options& options, const Workers& encoding,
                                             const FileWatch& watch, std::string& error);

// Each format's writer, opened as the factory above does: one opener a row
// of the formats' table.
#define VARNELLE_FORMAT_OPENER(name, suffix, numbered, dash, timed, share, shareFromEight,         \
                               onWorkers, unit, opener)                                            \
    std::unique_ptr<FrameWriter> opener(const Options& options, const Workers& encoding,           \
                                        const FileWatch& watch, std::string& error);
VARNELLE_FORMATS(VARNELLE_FORMAT_OPENER)
#undef VARNELLE_FORMAT_OPENER

// A writer whose constructor opens its output: null (with `error` set by the
// constructor) unless ok() says it did.
template <typename Writer>
std::unique_ptr<FrameWriter> openedWriter(const Options& options, const Workers& encoding,
                                          const FileWatch& watch, std::string& error) {
    auto writer = std::make_unique<Writer>(options, encoding, watch, error);
    if (!writer->ok()) {
        return nullptr;
    }
    return writer;
}

} // namespace capture
