// frame_writer.h - where the captured frames go: PNG, GIF or Y4M
#pragma once

#include "capture/offscreen_gl.h"
#include "capture/options.h"
#include "capture/output_file.h"
#include "capture/plan.h"

#include <cstdint>
#include <memory>
#include <mutex>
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
    // The same for a frame in a buffer of the run's FrameBuffers, which a
    // writer that keeps frames takes rather than copies, leaving `pixels`
    // empty; a buffer left as it was is kept for a later frame.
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

// The run's frame buffers, which every writer shares with the drawing: kept
// once a frame is done with, and handed out again, to the drawing for a later
// frame, for a copy, or to a writer for what it makes of a frame (a video's
// planes). A fresh one costs a page fault a page, which on a large frame
// takes longer than a copy into it. Holds as many as were given back at
// once; any thread may give back or take.
class FrameBuffers {
  public:
    explicit FrameBuffers(std::size_t frameBytes)
        : kept(std::make_shared<Kept>()), size(frameBytes) {}

    // A kept buffer of `bytes` bytes (a frame's unless told), else an empty one.
    std::vector<std::uint8_t> spare() { return spare(size); }
    std::vector<std::uint8_t> spare(std::size_t bytes);
    // A kept buffer, else a new one, holding a copy of the frame at `pixels`.
    std::vector<std::uint8_t> copy(const std::uint8_t* pixels);
    // Keeps `buffer` for later (where memory allows).
    void keep(std::vector<std::uint8_t>&& buffer) { keepIn(*kept, std::move(buffer)); }
    // The frame in `frame`, which the last of its holders, on whichever
    // thread, gives back to be kept, even once the writer is gone.
    std::shared_ptr<const std::uint8_t[]> hold(std::vector<std::uint8_t>&& frame);
    std::size_t frameBytes() const { return size; }

  private:
    struct Kept {
        std::mutex mutex;
        std::vector<std::vector<std::uint8_t>> free;
    };
    static void keepIn(Kept& kept, std::vector<std::uint8_t>&& buffer);

    std::shared_ptr<Kept> kept;
    std::size_t size; // a frame's bytes
};

// The message for memory that ran out while capturing at the options' size,
// on whichever thread.
std::string outOfMemory(const Options& options);

// A writer for the options' format and size, coding on the `encoding`
// workers (a still uses none), its files told of the process (and of the
// stop) by `watch`, its buffers from `buffers`; null with `error` set when
// its output cannot be opened.
std::unique_ptr<FrameWriter> makeFrameWriter(const Options& options, const Workers& encoding,
                                             const FileWatch& watch, FrameBuffers& buffers,
                                             std::string& error);

// Each format's writer, opened as the factory above does: one opener a row
// of the formats' table.
#define VARNELLE_FORMAT_OPENER(name, opener, facts)                                                \
    std::unique_ptr<FrameWriter> opener(const Options& options, const Workers& encoding,           \
                                        const FileWatch& watch, FrameBuffers& buffers,             \
                                        std::string& error);
VARNELLE_FORMATS(VARNELLE_FORMAT_OPENER)
#undef VARNELLE_FORMAT_OPENER

// A writer whose constructor opens its output: null (with `error` set by the
// constructor) unless ok() says it did.
template <typename Writer>
std::unique_ptr<FrameWriter> openedWriter(const Options& options, const Workers& encoding,
                                          const FileWatch& watch, FrameBuffers& buffers,
                                          std::string& error) {
    auto writer = std::make_unique<Writer>(options, encoding, watch, buffers, error);
    if (!writer->ok()) {
        return nullptr;
    }
    return writer;
}

} // namespace capture
