// gif_writer.cpp - an animated GIF through giflib, every frame stored exactly
#include "capture/frame_writer.h"
#include "capture/output_file.h"
#include "capture/worker_pool.h"

#include <gif_lib.h>

#include <cmath>
#include <cstring>
#include <memory>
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

inline std::uint32_t pixelAt(const std::uint8_t* rgb, std::size_t i) {
    return std::uint32_t(rgb[3 * i]) << 16 | std::uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
}

struct Rect {
    int left, top, width, height;
};

// The smallest rectangle holding every pixel that differs between the frames;
// one pixel when none does, since every frame must still be shown.
Rect changed(const std::uint8_t* a, const std::uint8_t* b, int width, int height) {
    const std::size_t stride = std::size_t(width) * 3;
    int top = 0, bottom = height - 1;
    while (top < height && std::memcmp(a + top * stride, b + top * stride, stride) == 0) {
        ++top;
    }
    if (top == height) {
        return {0, 0, 1, 1};
    }
    while (std::memcmp(a + bottom * stride, b + bottom * stride, stride) == 0) {
        --bottom;
    }
    int left = width, right = -1;
    for (int y = top; y <= bottom; ++y) {
        const std::uint8_t* ra = a + y * stride;
        const std::uint8_t* rb = b + y * stride;
        for (int x = 0; x < left; ++x) {
            if (std::memcmp(ra + 3 * std::size_t(x), rb + 3 * std::size_t(x), 3) != 0) {
                left = x;
                break;
            }
        }
        for (int x = width - 1; x > right; --x) {
            if (std::memcmp(ra + 3 * std::size_t(x), rb + 3 * std::size_t(x), 3) != 0) {
                right = x;
                break;
            }
        }
    }
    return {left, top, right - left + 1, bottom - top + 1};
}

// One frame as a worker codes it: the rectangle's pixels as palette indices
// in, and out the frame's graphic control and image blocks exactly as giflib
// writes them into a file. The LZW coding of a frame depends on no other, so
// frames are coded at once on several threads and written in order.
struct CodedFrame {
    Rect rect{};
    std::vector<std::uint32_t> colours; // the local palette, in index order
    int delay = 0;                      // centiseconds
    std::vector<GifPixelType> indexed;  // rect.width * rect.height
    std::vector<GifByteType> bytes;
    int error = 0; // giflib's code when coding failed
};

int toMemory(GifFileType* g, const GifByteType* data, int size) {
    auto* bytes = static_cast<std::vector<GifByteType>*>(g->UserData);
    bytes->insert(bytes->end(), data, data + size);
    return size;
}

// Codes `f` with a giflib of its own that writes to memory: the header and
// the trailer that it writes around the frame are not kept.
void code(CodedFrame& f, int width, int height) {
    int error = 0;
    GifFileType* gif = EGifOpen(&f.bytes, toMemory, &error);
    if (!gif) {
        f.error = error;
        return;
    }
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, nullptr) == GIF_OK;
    const std::size_t start = f.bytes.size();
    int bits = 1;
    while ((1 << bits) < int(f.colours.size())) {
        ++bits;
    }
    ColorMapObject* map = GifMakeMapObject(1 << bits, nullptr);
    if (!map) {
        f.error = E_GIF_ERR_NOT_ENOUGH_MEM;
        EGifCloseFile(gif, &error);
        return;
    }
    for (std::size_t i = 0; i < f.colours.size(); ++i) {
        const std::uint32_t c = f.colours[i];
        map->Colors[i] = {GifByteType(c >> 16), GifByteType(c >> 8), GifByteType(c)};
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
        ok = EGifPutLine(gif, f.indexed.data() + std::size_t(y) * r.width, r.width) == GIF_OK;
    }
    GifFreeMapObject(map);
    if (!ok) {
        f.error = gif->Error;
    }
    // The image is complete once its last line is in; what close adds is the
    // file's trailer.
    const std::size_t end = f.bytes.size();
    EGifCloseFile(gif, &error);
    f.bytes.resize(end);
    f.bytes.erase(f.bytes.begin(), f.bytes.begin() + long(start));
    f.indexed = {};
}

class GifWriter : public FrameWriter {
  public:
    GifWriter(const Options& o, std::string& error)
        : width(o.width), height(o.height), fpsNum(o.fpsNum), fpsDen(o.fpsDen) {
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
            error = failure();
            return;
        }
        previous.assign(std::size_t(width) * height * 3, 0);
        opened = true;
    }

    ~GifWriter() override {
        if (gif) {
            int code = 0;
            EGifCloseFile(gif, &code);
        }
    }

    bool ok() const { return opened; }

    // The rectangle and the palette depend on the frame before: they are
    // found here, in order, and the coding goes to a worker.
    bool frame(long, const std::uint8_t* rgb, std::string& error) override {
        auto f = std::make_shared<CodedFrame>();
        f->rect =
            frames == 0 ? Rect{0, 0, width, height} : changed(previous.data(), rgb, width, height);
        const Rect& r = f->rect;
        f->indexed.resize(std::size_t(r.width) * r.height);
        palette.clear();
        for (int y = 0; y < r.height; ++y) {
            const std::size_t row = std::size_t(r.top + y) * width + r.left;
            GifPixelType* line = f->indexed.data() + std::size_t(y) * r.width;
            // Flat faces: most pixels repeat their left neighbour's colour.
            std::uint32_t last = 0xffffffffu;
            int lastIndex = 0;
            for (int x = 0; x < r.width; ++x) {
                const std::uint32_t c = pixelAt(rgb, row + x);
                if (c != last) {
                    last = c;
                    lastIndex = palette.indexOf(c);
                    if (lastIndex < 0) {
                        error = "cannot write " + out.name() + ": frame " + std::to_string(frames) +
                                " has more than 256 colours, which a GIF cannot hold exactly";
                        return false;
                    }
                }
                line[x] = GifPixelType(lastIndex);
            }
        }
        for (int i = 0; i < palette.size(); ++i) {
            f->colours.push_back(palette.colour(i));
        }
        f->delay = delayOf(frames);
        std::memcpy(previous.data(), rgb, previous.size());
        ++frames;
        return coding.submit(
            std::move(f), [w = width, h = height](CodedFrame& c) { code(c, w, h); },
            [this, &error](const CodedFrame& c) { return write(c, error); });
    }

    bool finish(std::string& error) override {
        if (!coding.drain([this, &error](const CodedFrame& c) { return write(c, error); })) {
            return false;
        }
        int code = 0;
        const bool closed = EGifCloseFile(gif, &code) == GIF_OK;
        gif = nullptr;
        if (!closed) {
            error = out.failed() ? out.writeError()
                                 : "cannot write " + out.name() + ": " + GifErrorString(code);
            return false;
        }
        return out.commit(error);
    }

    unsigned long long bytes() const override { return out.size(); }

  private:
    static int emit(GifFileType* g, const GifByteType* data, int size) {
        auto* self = static_cast<GifWriter*>(g->UserData);
        return self->out.write(data, std::size_t(size)) ? size : 0;
    }

    // A coded frame's blocks, in the file's order.
    bool write(const CodedFrame& f, std::string& error) {
        if (f.error) {
            error = "cannot write " + out.name() + ": " + GifErrorString(f.error);
            return false;
        }
        if (!out.write(f.bytes.data(), f.bytes.size())) {
            error = out.writeError();
            return false;
        }
        return true;
    }

    std::string failure() const {
        return out.failed() ? out.writeError()
                            : "cannot write " + out.name() + ": " + GifErrorString(gif->Error);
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
    long frames = 0;
    std::vector<std::uint8_t> previous;
    Palette palette;
    InOrder<CodedFrame> coding{encoderThreads()};
};

} // namespace

std::unique_ptr<FrameWriter> makeGifWriter(const Options& options, std::string& error) {
    return openedWriter<GifWriter>(options, error);
}

} // namespace capture
