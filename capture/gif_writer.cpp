// gif_writer.cpp - an animated GIF through giflib, every frame stored exactly
#include "capture/frame_writer.h"
#include "capture/output_file.h"
#include "capture/worker_pool.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace capture {

namespace {

// The colours of one frame's rectangle, numbered in the order they are first
// met, which makes the palette a function of the picture alone. An open
// hash table: the scene has a dozen colours or so.
class Palette {
  public:
    static constexpr int MAX_COLOURS = 256;

    void clear() {
        count = 0;
        std::memset(slots, 0xff, sizeof slots);
    }
    // The colour's index, or -1 once a 257th colour is met.
    int indexOf(std::uint32_t rgb) {
        std::uint32_t h = (rgb * 2654435761u) >> (32 - TABLE_BITS);
        for (;;) {
            if (slots[h].key == rgb) {
                return slots[h].index;
            }
            if (slots[h].key == EMPTY) {
                if (count == MAX_COLOURS) {
                    return -1;
                }
                slots[h] = {rgb, count};
                colours[count] = rgb;
                return count++;
            }
            h = (h + 1) & (TABLE_SIZE - 1);
        }
    }
    int size() const { return count; }
    std::uint32_t colour(int i) const { return colours[i]; }

  private:
    static constexpr int TABLE_BITS = 10;
    static constexpr int TABLE_SIZE = 1 << TABLE_BITS;
    static constexpr std::uint32_t EMPTY = 0xffffffffu; // no 24-bit colour
    struct Slot {
        std::uint32_t key;
        int index;
    };
    Slot slots[TABLE_SIZE];
    std::uint32_t colours[MAX_COLOURS];
    int count = 0;
};

static_assert(FRAME_PIXEL_BYTES == 4);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a pixel's word is read as R, G, B, A");

// Pixels tested at once for a run of one colour.
constexpr int RUN = 16;

// A pixel's colour as one word: red in the low byte, the fourth byte cleared.
constexpr std::uint32_t RGB_BITS = 0x00ffffffu;
inline std::uint32_t wordAt(const std::uint8_t* pixels, std::size_t i) {
    std::uint32_t w;
    std::memcpy(&w, pixels + 4 * i, 4);
    return w;
}
inline std::uint32_t colourAt(const std::uint8_t* pixels, std::size_t i) {
    return wordAt(pixels, i) & RGB_BITS;
}

// Four pixels' words, which the compiler keeps in one vector register.
typedef std::uint32_t Words __attribute__((vector_size(16)));

// Whether the RUN pixels from `pixels` all have the colour `colour`.
bool runOf(const std::uint8_t* pixels, std::uint32_t colour) {
    const Words each = {colour, colour, colour, colour};
    Words differ = {0, 0, 0, 0};
    for (int i = 0; i < RUN; i += 4) {
        Words w;
        std::memcpy(&w, pixels + 4 * std::size_t(i), sizeof w);
        differ |= w ^ each;
    }
    return ((differ[0] | differ[1] | differ[2] | differ[3]) & RGB_BITS) == 0;
}

struct Rect {
    int left, top, width, height;
};

// Pixels compared at once: one vector register of words.
constexpr int WORDS = 4;

// The smallest rectangle holding every pixel whose colour differs between
// the frames `before` and `from`; one pixel when none does, since every frame
// must still be shown.
Rect changed(const std::uint8_t* before, const std::uint8_t* from, int width, int height) {
    const Words mask = {RGB_BITS, RGB_BITS, RGB_BITS, RGB_BITS};
    const std::size_t stride = std::size_t(width) * 4;
    const int vectors = width / WORDS;
    // Whether pixel x of the row differs.
    const auto differs = [](const std::uint8_t* a, const std::uint8_t* b, int x) {
        return colourAt(a, std::size_t(x)) != colourAt(b, std::size_t(x));
    };
    int top = height, bottom = -1, left = width, right = -1;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = from + std::size_t(y) * stride;
        const std::uint8_t* old = before + std::size_t(y) * stride;
        // The first and the last group of WORDS pixels that differ, then the
        // pixels left over past the last whole group.
        int first = -1, last = -1;
        for (int v = 0; v < vectors; ++v) {
            Words a, b;
            std::memcpy(&a, row + 16 * std::size_t(v), sizeof a);
            std::memcpy(&b, old + 16 * std::size_t(v), sizeof b);
            const Words d = (a ^ b) & mask;
            if ((d[0] | d[1] | d[2] | d[3]) != 0) {
                first = first < 0 ? v : first;
                last = v;
            }
        }
        int rowLeft = width, rowRight = -1;
        if (first >= 0) {
            for (int x = first * WORDS; rowLeft == width; ++x) {
                rowLeft = differs(row, old, x) ? x : width;
            }
            for (int x = last * WORDS + WORDS - 1; rowRight < 0; --x) {
                rowRight = differs(row, old, x) ? x : -1;
            }
        }
        for (int x = vectors * WORDS; x < width; ++x) {
            if (differs(row, old, x)) {
                rowLeft = std::min(rowLeft, x);
                rowRight = x;
            }
        }
        if (rowRight >= 0) {
            top = std::min(top, y);
            bottom = y;
            left = std::min(left, rowLeft);
            right = std::max(right, rowRight);
        }
    }
    if (bottom < 0) {
        return {0, 0, 1, 1};
    }
    return {left, top, right - left + 1, bottom - top + 1};
}

// One frame as a worker codes it: in, the frame and the one before; out, a
// GIF file holding the rectangle that changed as its one image, with its
// graphic control block. Both frames are copies that no one changes, so
// frames are coded at once on several threads, rectangle and all; the writer
// copies each one's blocks into the animation, in order. The palette is the
// rectangle's own.
//
// The coding is giflib's. libcgif measured no faster here, for the same
// bytes, and it codes an animation's frames only one after another into its
// one file, holding each back to compare it with the next: it could not code
// them on several threads.
struct CodedFrame {
    long number = 0;
    std::shared_ptr<const std::uint8_t[]> pixels; // the whole frame
    std::shared_ptr<const std::uint8_t[]> before; // the frame before; null for the first
    Rect rect{};
    int delay = 0;                  // centiseconds
    std::vector<GifByteType> bytes; // a GIF file of this one frame
    int error = 0;                  // giflib's code when coding failed
    bool tooManyColours = false;    // and nothing was coded
};

// The rectangle's pixels of `f` as indices into `palette`; false once a 257th
// colour is met.
bool index(const CodedFrame& f, int width, Palette& palette, std::vector<GifPixelType>& indexed) {
    const Rect& r = f.rect;
    const std::uint8_t* pixels = f.pixels.get();
    indexed.resize(std::size_t(r.width) * r.height);
    palette.clear();
    for (int y = 0; y < r.height; ++y) {
        const std::size_t row = std::size_t(r.top + y) * width + r.left;
        GifPixelType* line = indexed.data() + std::size_t(y) * r.width;
        // Flat faces and the background: most pixels repeat their left
        // neighbour's colour, so whole runs of RUN pixels are tested at once,
        // from the second pixel on, once `last` is a colour.
        std::uint32_t last = 0xffffffffu;
        int lastIndex = 0;
        for (int x = 0; x < r.width; ++x) {
            if (x > 0 && x + RUN <= r.width && runOf(pixels + 4 * (row + x), last)) {
                std::memset(line + x, lastIndex, RUN);
                x += RUN - 1;
                continue;
            }
            const std::uint32_t c = colourAt(pixels, row + x);
            if (c != last) {
                last = c;
                lastIndex = palette.indexOf(c);
                if (lastIndex < 0) {
                    return false;
                }
            }
            line[x] = GifPixelType(lastIndex);
        }
    }
    return true;
}

int toMemory(GifFileType* g, const GifByteType* data, int size) {
    auto* bytes = static_cast<std::vector<GifByteType>*>(g->UserData);
    bytes->insert(bytes->end(), data, data + size);
    return size;
}

// Codes `f` with a giflib of its own, into a GIF in memory.
void code(CodedFrame& f, int width, int height) {
    f.rect = f.before ? changed(f.before.get(), f.pixels.get(), width, height)
                      : Rect{0, 0, width, height};
    f.before.reset();
    Palette palette;
    // A thread's indices are kept for its next frame: fresh ones would cost
    // a page fault a page.
    thread_local std::vector<GifPixelType> indexed;
    const bool indexedAll = index(f, width, palette, indexed);
    f.pixels.reset();
    if (!indexedAll) {
        f.tooManyColours = true;
        return;
    }
    int error = 0;
    // LZW rarely makes a frame larger than a byte a pixel.
    f.bytes.reserve(std::size_t(f.rect.width) * f.rect.height + 1024);
    GifFileType* gif = EGifOpen(&f.bytes, toMemory, &error);
    if (!gif) {
        f.error = error;
        return;
    }
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, nullptr) == GIF_OK;
    int bits = 1;
    while ((1 << bits) < palette.size()) {
        ++bits;
    }
    ColorMapObject* map = GifMakeMapObject(1 << bits, nullptr);
    if (!map) {
        f.error = E_GIF_ERR_NOT_ENOUGH_MEM;
        EGifCloseFile(gif, &error);
        return;
    }
    for (int i = 0; i < palette.size(); ++i) {
        const std::uint32_t c = palette.colour(i); // red in the low byte
        map->Colors[i] = {GifByteType(c), GifByteType(c >> 8), GifByteType(c >> 16)};
    }
    GraphicsControlBlock control;
    control.DisposalMode = DISPOSE_DO_NOT; // later frames paint over this one
    control.UserInputFlag = false;
    control.DelayTime = f.delay;
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    const Rect& r = f.rect;
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_OK &&
         EGifPutImageDesc(gif, r.left, r.top, r.width, r.height, false, map) == GIF_OK;
    for (int y = 0; ok && y < r.height; ++y) {
        ok = EGifPutLine(gif, indexed.data() + std::size_t(y) * r.width, r.width) == GIF_OK;
    }
    GifFreeMapObject(map);
    if (!ok) {
        f.error = gif->Error;
    }
    if (EGifCloseFile(gif, &error) != GIF_OK && f.error == 0) {
        f.error = error;
    }
}

// A one-frame GIF in memory, read by giflib.
struct InMemory {
    const std::vector<GifByteType>* bytes;
    std::size_t at;
};

int fromMemory(GifFileType* g, GifByteType* data, int size) {
    auto* in = static_cast<InMemory*>(g->UserData);
    const std::size_t n = std::min(std::size_t(size), in->bytes->size() - in->at);
    std::memcpy(data, in->bytes->data() + in->at, n);
    in->at += n;
    return int(n);
}

// Copies the extensions and the image of the GIF `one` into `out`, the image
// as it was coded: giflib's DGifGetCode and EGifPutCode carry coded data
// from one file to another without decoding it. giflib's code on failure,
// else 0.
int copyFrame(const std::vector<GifByteType>& one, GifFileType* out) {
    InMemory source{&one, 0};
    int error = 0;
    GifFileType* in = DGifOpen(&source, fromMemory, &error);
    if (!in) {
        return error;
    }
    // The code of the file that failed: the one read, or the one written.
    const auto failed = [&error, in](GifFileType* g) {
        error = g->Error != 0 ? g->Error : g == in ? D_GIF_ERR_READ_FAILED : E_GIF_ERR_WRITE_FAILED;
    };
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    while (error == 0 && type != TERMINATE_RECORD_TYPE) {
        if (DGifGetRecordType(in, &type) != GIF_OK) {
            failed(in);
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(in, &code, &block) != GIF_OK) {
                failed(in);
            } else if (EGifPutExtensionLeader(out, code) != GIF_OK) {
                failed(out);
            }
            while (error == 0 && block) {
                if (EGifPutExtensionBlock(out, block[0], block + 1) != GIF_OK) {
                    failed(out);
                } else if (DGifGetExtensionNext(in, &block) != GIF_OK) {
                    failed(in);
                }
            }
            if (error == 0 && EGifPutExtensionTrailer(out) != GIF_OK) {
                failed(out);
            }
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            int codeSize = 0;
            GifByteType* block = nullptr;
            const GifImageDesc& d = in->Image;
            if (DGifGetImageDesc(in) != GIF_OK || DGifGetCode(in, &codeSize, &block) != GIF_OK) {
                failed(in);
            } else if (EGifPutImageDesc(out, d.Left, d.Top, d.Width, d.Height, d.Interlace,
                                        d.ColorMap) != GIF_OK ||
                       EGifPutCode(out, codeSize, block) != GIF_OK) {
                failed(out);
            }
            // Each sub-block in turn; the last call, with none, ends the image.
            while (error == 0 && block) {
                if (DGifGetCodeNext(in, &block) != GIF_OK) {
                    failed(in);
                } else if (EGifPutCodeNext(out, block) != GIF_OK) {
                    failed(out);
                }
            }
        }
    }
    int closing = 0;
    DGifCloseFile(in, &closing);
    return error;
}

class GifWriter : public FrameWriter {
  public:
    GifWriter(const Options& o, const Workers& encoding, const FileWatch& watch,
              FrameBuffers& buffers, std::string& error)
        : out(watch), width(o.width), height(o.height), fpsNum(o.fpsNum), fpsDen(o.fpsDen),
          buffers(buffers), pool(encoding, watch.stopped), coding(pool, depthOf(pool)) {
        if (!out.open(o.output, error)) {
            return;
        }
        int code = 0;
        gif = EGifOpen(this, emit, &code);
        if (!gif) {
            error = "cannot write " + out.name() + ": " + GifErrorString(code);
            return;
        }
        EGifSetGifVersion(gif, true);
        // No global colour table: each frame carries the colours it uses.
        bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, nullptr) == GIF_OK;
        // NETSCAPE2.0 with a loop count of 0: repeat for ever.
        static const unsigned char loop[3] = {1, 0, 0};
        ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
             EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK &&
             EGifPutExtensionBlock(gif, 3, loop) == GIF_OK &&
             EGifPutExtensionTrailer(gif) == GIF_OK;
        if (!ok) {
            error = failure(gif->Error);
            return;
        }
        opened = true;
    }

    ~GifWriter() override {
        if (gif) {
            int code = 0;
            EGifCloseFile(gif, &code);
        }
    }

    bool ok() const { return opened; }

    // A frame handed over is kept as it is; one that is only lent is copied.
    // The rest is a worker's.
    bool take(long, std::vector<std::uint8_t>& pixels, std::string& error) override {
        return start(std::move(pixels), error);
    }
    bool frame(long, const std::uint8_t* pixels, std::string& error) override {
        std::vector<std::uint8_t> frame = buffers.copy(pixels);
        return start(std::move(frame), error);
    }

    bool finish(std::string& error) override {
        if (!coding.drain([this, &error](const CodedFrame& c) { return write(c, error); })) {
            return false;
        }
        int code = 0;
        const bool closed = EGifCloseFile(gif, &code) == GIF_OK;
        gif = nullptr;
        if (!closed) {
            error = failure(code);
            return false;
        }
        return out.commit(error);
    }

    unsigned long long bytes() const override { return out.size(); }
    long framesDone() const override { return written; }
    bool outputClosed() const override { return out.readerGone(); }

  private:
    static int emit(GifFileType* g, const GifByteType* data, int size) {
        auto* self = static_cast<GifWriter*>(g->UserData);
        return self->out.write(data, std::size_t(size)) ? size : 0;
    }

    // Frame `frames` to a worker.
    bool start(std::vector<std::uint8_t> frame, std::string& error) {
        std::shared_ptr<const std::uint8_t[]> current = buffers.hold(std::move(frame));
        auto f = std::make_shared<CodedFrame>();
        f->number = frames;
        f->before = std::move(previous);
        f->delay = delayOf(frames);
        f->pixels = current;
        previous = std::move(current);
        ++frames;
        return coding.submit(
            std::move(f), [w = width, h = height](CodedFrame& c) { code(c, w, h); },
            [this, &error](const CodedFrame& c) { return write(c, error); });
    }

    // A coded frame's blocks, in the file's order.
    bool write(const CodedFrame& f, std::string& error) {
        if (f.tooManyColours) {
            error = "cannot write " + out.name() + ": frame " + std::to_string(f.number) +
                    " has more than 256 colours, which a GIF cannot hold exactly";
            return false;
        }
        if (f.error) {
            error = "cannot write " + out.name() + ": " + GifErrorString(f.error);
            return false;
        }
        // giflib does not check every write it makes: the file says.
        const int code = copyFrame(f.bytes, gif);
        if (code != 0 || out.failed()) {
            error = failure(code);
            return false;
        }
        ++written;
        return true;
    }

    // The file's write error where there was one, else giflib's `code`.
    std::string failure(int code) const {
        return out.failed() ? out.writeError()
                            : "cannot write " + out.name() + ": " + GifErrorString(code);
    }

    // Frame k is shown from time k / fps on, to the nearest centisecond, so
    // that the delays add up to the asked rate rather than drift from it.
    int delayOf(long k) const {
        const auto at = [this](long n) {
            return std::lround(100.0 * double(n) * double(fpsDen) / double(fpsNum));
        };
        return int(at(k + 1) - at(k));
    }

    OutputFile out;
    GifFileType* gif = nullptr;
    bool opened = false;
    int width, height;
    long fpsNum, fpsDen;
    FrameBuffers& buffers;
    long frames = 0;                                // taken
    long written = 0;                               // coded and written
    std::shared_ptr<const std::uint8_t[]> previous; // shared with its worker
    WorkerPool pool;
    InOrder<CodedFrame> coding;
};

} // namespace

std::unique_ptr<FrameWriter> openGif(const Options& options, const Workers& encoding,
                                     const FileWatch& watch, FrameBuffers& buffers,
                                     std::string& error) {
    return openedWriter<GifWriter>(options, encoding, watch, buffers, error);
}

} // namespace capture
