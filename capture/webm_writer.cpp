// webm_writer.cpp - a VP9 video in a WebM file: coded in pieces that each
// begin with a keyframe, several at once, each on a lane of its own, and
// written to the file a whole piece at a time, in order
#include "capture/frame_writer.h"
#include "capture/order.h"
#include "capture/output_file.h"
#include "capture/vp9_piece.h"
#include "capture/webm_file.h"
#include "capture/worker_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace capture {

namespace {

// Frames waiting for each piece's coder, besides the one it codes.
constexpr std::size_t QUEUED = 2;

// A piece: its coder, and the lane that gives it its frames in order.
struct Piece {
    explicit Piece(WorkerPool& pool) : lane(pool) {}

    Vp9Piece coder;
    std::deque<std::future<void>> coding; // its frames' tasks not yet seen done
    std::shared_future<void> ended;       // its last task: the coder drained and gone
    Lane lane;                            // last: ended first, while the rest is there
};

// The pieces' frames, and the one piece of the whole where it is not coded
// in pieces.
Pieces piecesOf(const Workers& encoding, long total) {
    Pieces pieces = encoding.pieces;
    if (pieces.frames <= 0) {
        pieces.frames = total;
    }
    return pieces;
}

// The writer's own threads: one for each piece taken at once, as no more
// are coded at once.
Workers perPiece(Workers encoding) {
    encoding.threads = std::clamp(encoding.pieces.atOnce, 1, std::max(encoding.threads, 1));
    return encoding;
}

template <typename Future> bool isReady(const Future& f) {
    return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class WebmWriter : public FrameWriter {
  public:
    WebmWriter(const Options& o, const Workers& encoding, const FileWatch& watch,
               FrameBuffers& buffers, std::string& error)
        : options(o), total(o.frameCount()), pieces(piecesOf(encoding, total)),
          order(total, pieces.frames, pieces.atOnce), buffers(buffers), out(watch),
          pool(perPiece(encoding), watch.stopped) {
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
        planes = planeBytes(options);
        file = std::make_unique<WebmFile>(options, out);
    }

    bool ok() const { return opened; }

    // The frame, filled into its planes here, to its piece's lane.
    bool frame(long step, const std::uint8_t* pixels, std::string& error) override {
        const long position = (step - options.from) / options.every;
        Piece* piece = pieceFor(position, error);
        if (!piece) {
            return false;
        }
        while (!piece->coding.empty() &&
               (piece->coding.size() > QUEUED || isReady(piece->coding.front()))) {
            if (!settle(piece->coding.front(), error)) {
                return false;
            }
            piece->coding.pop_front();
        }
        // The image points into the planes' buffer, which every copy of the
        // task shares.
        auto held = std::make_shared<std::vector<std::uint8_t>>(buffers.spare(planes));
        held->resize(planes);
        vpx_image_t image = fill(options, held->data(), pixels);
        piece->coding.push_back(piece->lane.submit([this, piece, image, held]() mutable {
            code(*piece, &image);
            buffers.keep(std::move(*held));
        }));
        if (position + 1 == order.pieceEnd(position)) {
            piece->ended = piece->lane.submit([this, piece] {
                code(*piece, nullptr);
                piece->coder.close(); // its memory, before the file is done
            });
        }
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
    // The piece of `position`, its coder started where it is the first frame
    // of it: null with `error` set where it cannot be.
    Piece* pieceFor(long position, std::string& error) {
        const long index = order.pieceOf(position);
        if (const auto found = open.find(index); found != open.end()) {
            return found->second.get();
        }
        if (!awaitCoderEnded(error)) {
            return nullptr;
        }
        Piece& piece = *open.emplace(index, std::make_unique<Piece>(pool)).first->second;
        return piece.coder.start(options, index, pieces.frames, error) ? &piece : nullptr;
    }

    // On the piece's lane: codes `image`, or with none, drains the coder.
    void code(Piece& piece, vpx_image_t* image) {
        std::string error;
        if (!piece.coder.code(image, codedFrames, error)) {
            throw std::runtime_error(error);
        }
    }

    // Waits for a task of a piece's lane: false with `error` set to why it
    // failed (memory, said as any shortage is), or where the stop came.
    template <typename Future> bool settle(Future& task, std::string& error) {
        if (!pool.await(task)) {
            return false;
        }
        try {
            task.get();
        } catch (const std::bad_alloc&) {
            error = outOfMemory(options);
            return false;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        return true;
    }

    // Waits until fewer coders are alive than the pieces taken at once, so
    // that a piece's coder starts only once the one whose place it takes has
    // ended, and no more are held than are fed: false where a piece failed
    // or the stop came. Of the pieces taken at once all but the one that
    // now begins were given their last frame or are being fed, so where as
    // many coders are alive, one of them was given its last frame, and ends
    // without more.
    bool awaitCoderEnded(std::string& error) {
        int alive = 0;
        Piece* ending = nullptr;
        for (const auto& [index, piece] : open) {
            if (!isReady(piece->ended)) {
                ++alive;
                if (piece->ended.valid() && !ending) {
                    ending = piece.get();
                }
            }
        }
        return alive < pieces.atOnce || !ending || settle(ending->ended, error);
    }

    // Writes the pieces that are done, in order; with `all`, waits for each.
    bool writeDone(bool all, std::string& error) {
        coded = codedFrames.load();
        while (!open.empty()) {
            Piece& piece = *open.begin()->second;
            if (all && !piece.ended.valid()) {
                error = "the video ended before its last frame";
                return false;
            }
            if (!all && !isReady(piece.ended)) {
                break;
            }
            if (!settle(piece.ended, error)) {
                return false;
            }
            for (const Packet& p : piece.coder.packets) {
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
    long total;
    Pieces pieces;
    FrameOrder order;
    FrameBuffers& buffers;
    OutputFile out;
    std::unique_ptr<WebmFile> file;
    bool opened = false;
    std::size_t planes = 0; // a frame's planes' bytes

    std::atomic<long> codedFrames{0};
    long coded = 0;
    WorkerPool pool;
    std::map<long, std::unique_ptr<Piece>> open; // by index, not yet written; ended first
};

} // namespace

std::unique_ptr<FrameWriter> openWebm(const Options& options, const Workers& encoding,
                                      const FileWatch& watch, FrameBuffers& buffers,
                                      std::string& error) {
    return openedWriter<WebmWriter>(options, encoding, watch, buffers, error);
}

} // namespace capture
