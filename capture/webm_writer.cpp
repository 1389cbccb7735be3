// webm_writer.cpp - a VP9 video in a WebM file: libvpx codes it in pieces that
// each begin with a keyframe, several at once, and libmatroska writes the file
#include "capture/capture.h"
#include "capture/frame_writer.h"
#include "capture/order.h"
#include "capture/output_file.h"
#include "capture/process.h"
#include "capture/vp9_piece.h"
#include "capture/webm_file.h"
#include "capture/worker_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace capture {

namespace {

// Frames waiting for each piece's coder.
constexpr std::size_t QUEUED = 2;

// A piece's coder, and the short queue that the writer fills. Its frames are
// coded in order, one task at a time on the workers.
struct Piece {
    Vp9Piece coder;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<vpx_image_t*> queued;
    std::vector<vpx_image_t*> spare;
    bool running = false; // a task is coding its queue
    bool given = false;   // its last frame is queued
    bool done = false;    // coded to its end, or failed
    std::string error;
    bool memoryShort = false; // failed for want of memory: said as any shortage is

    ~Piece() {
        for (vpx_image_t* i : queued) {
            vpx_img_free(i);
        }
        for (vpx_image_t* i : spare) {
            vpx_img_free(i);
        }
    }
};

// The writer's own threads: one for each piece taken at once, as no more
// are coded at once.
Workers perPiece(Workers encoding) {
    encoding.threads = std::clamp(encoding.pieces.atOnce, 1, std::max(encoding.threads, 1));
    return encoding;
}

class WebmWriter : public FrameWriter {
  public:
    WebmWriter(const Options& o, const Workers& encoding, const FileWatch& watch,
               std::string& error)
        : options(o), pieces(encoding.pieces), out(watch), pool(perPiece(encoding)) {
        // Refused before it is opened, as a pipe's open waits for a reader;
        // and after, where it became one meanwhile.
        struct stat st;
        const bool special = stat(o.output.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        if (special || !out.open(o.output, error) || !out.rewritable()) {
            if (special || error.empty()) {
                error = "cannot write " + o.output +
                        ": a WebM file is finished at its start, so it must be a file, not a "
                        "pipe or a device";
            }
            out.discard();
            return;
        }
        opened = true;
        total = o.frameCount();
        if (pieces.frames <= 0) {
            pieces.frames = total;
        }
        file = std::make_unique<WebmFile>(options, out);
    }

    ~WebmWriter() override {
        abandoned = true; // the tasks still queued code nothing more
    }

    bool ok() const { return opened; }

    bool frame(long step, const std::uint8_t* pixels, std::string& error) override {
        const long position = (step - options.from) / options.every;
        const long index = position / pieces.frames;
        auto found = open.find(index);
        if (found == open.end()) {
            if (!awaitCoderEnded(error)) {
                return false;
            }
            found = open.emplace(index, std::make_shared<Piece>()).first;
            if (!found->second->coder.start(options, index, pieces.frames, total, error)) {
                return false;
            }
        }
        const std::shared_ptr<Piece> piece = found->second;
        vpx_image_t* image = nullptr;
        {
            std::unique_lock<std::mutex> lock(piece->mutex);
            while (piece->queued.size() >= QUEUED && !piece->done) {
                if (interrupted()) {
                    return false;
                }
                piece->changed.wait_for(lock, INTERRUPT_POLL);
            }
            if (failed(*piece, error)) {
                return false;
            }
            if (!piece->spare.empty()) {
                image = piece->spare.back();
                piece->spare.pop_back();
            }
        }
        if (!image && !(image = newImage(options))) {
            throw std::bad_alloc();
        }
        fill(options, image, pixels);
        {
            std::lock_guard<std::mutex> lock(piece->mutex);
            piece->queued.push_back(image);
            piece->given = position + 1 == piece->coder.end;
        }
        run(piece);
        return writeDone(false, error);
    }

    bool finish(std::string& error) override {
        if (!writeDone(true, error)) {
            return false;
        }
        if (!file->finish()) {
            error = out.writeError();
            return false;
        }
        return out.commit(error);
    }

    unsigned long long bytes() const override { return out.size(); }
    long framesDone() const override { return coded; }

  private:
    // Codes the piece's queue on a worker, unless a task is at it already.
    void run(const std::shared_ptr<Piece>& piece) {
        {
            std::lock_guard<std::mutex> lock(piece->mutex);
            if (piece->running || piece->done) {
                return;
            }
            piece->running = true;
        }
        pool.submit([this, piece] { codeQueue(*piece); });
    }

    // On a worker: codes what is queued, and once the last frame is in,
    // the frames the coder still holds.
    void codeQueue(Piece& piece) {
        for (;;) {
            vpx_image_t* image = nullptr;
            bool last = false;
            {
                std::lock_guard<std::mutex> lock(piece.mutex);
                if (piece.queued.empty() || abandoned) {
                    last = piece.given && !abandoned;
                    if (!last) {
                        piece.running = false;
                        piece.changed.notify_all();
                        return;
                    }
                } else {
                    image = piece.queued.front();
                    piece.queued.pop_front();
                }
            }
            std::string error;
            bool ok = false, memoryShort = false;
            try {
                ok = piece.coder.code(image, codedFrames, abandoned, error);
            } catch (const std::bad_alloc&) {
                memoryShort = true; // no task's future is read: the writer says it
            }
            std::lock_guard<std::mutex> lock(piece.mutex);
            if (image) {
                try {
                    piece.spare.push_back(image);
                } catch (const std::bad_alloc&) {
                    vpx_img_free(image); // not kept, then
                }
            }
            if (!ok || last) {
                piece.error = error;
                piece.memoryShort = memoryShort;
                piece.done = true;
                piece.running = false;
                piece.coder.close(); // its memory, before the file is done
                piece.changed.notify_all();
                return;
            }
            piece.changed.notify_all();
        }
    }

    // Waits until fewer coders are alive than the pieces taken at once, so
    // that a piece's coder starts only once the one whose place it takes has
    // ended, and no more are held than are fed: false where a piece failed
    // or an interrupt came. Of the pieces taken at once all but the one that
    // now begins were given their last frame or are being fed, so where as
    // many coders are alive, one of them was given its last frame, and ends
    // without more.
    bool awaitCoderEnded(std::string& error) {
        for (;;) {
            int alive = 0;
            std::shared_ptr<Piece> ending;
            for (const auto& [index, piece] : open) {
                std::lock_guard<std::mutex> lock(piece->mutex);
                if (failed(*piece, error)) {
                    return false;
                }
                if (!piece->done) {
                    ++alive;
                    if (piece->given && !ending) {
                        ending = piece;
                    }
                }
            }
            if (alive < pieces.atOnce || !ending) {
                return true;
            }
            if (interrupted()) {
                return false;
            }
            std::unique_lock<std::mutex> lock(ending->mutex);
            if (!ending->done) {
                ending->changed.wait_for(lock, INTERRUPT_POLL);
            }
        }
    }

    // Whether the piece failed, with `error` set to why; under its lock.
    bool failed(const Piece& piece, std::string& error) const {
        if (piece.memoryShort) {
            error = outOfMemory(options);
        } else if (!piece.error.empty()) {
            error = piece.error;
        }
        return piece.memoryShort || !piece.error.empty();
    }

    // Writes the pieces that are done, in order; with `all`, waits for each.
    bool writeDone(bool all, std::string& error) {
        coded = codedFrames.load();
        while (!open.empty()) {
            const std::shared_ptr<Piece> piece = open.begin()->second;
            {
                std::unique_lock<std::mutex> lock(piece->mutex);
                if (all && !piece->given) {
                    error = "the video ended before its last frame";
                    return false;
                }
                while (all && !piece->done) {
                    if (interrupted()) {
                        return false;
                    }
                    piece->changed.wait_for(lock, INTERRUPT_POLL);
                }
                if (!piece->done) {
                    break;
                }
                if (failed(*piece, error)) {
                    return false;
                }
            }
            for (Packet& p : piece->coder.packets) {
                file->add(p);
            }
            open.erase(open.begin());
            if (file->failed()) {
                error = out.writeError();
                return false;
            }
        }
        coded = codedFrames.load();
        return true;
    }

    Options options;
    Pieces pieces;
    OutputFile out;
    std::unique_ptr<WebmFile> file;
    bool opened = false;
    long total = 0;

    std::map<long, std::shared_ptr<Piece>> open; // by index, not yet written
    std::atomic<long> codedFrames{0};
    long coded = 0;
    std::atomic<bool> abandoned{false};
    WorkerPool pool; // last: joined first, while the pieces are still there
};

} // namespace

std::unique_ptr<FrameWriter> openWebm(const Options& options, const Workers& encoding,
                                      const FileWatch& watch, std::string& error) {
    return openedWriter<WebmWriter>(options, encoding, watch, error);
}

} // namespace capture
