// gif_choices.cpp - the GIF's coding measured on the capture's own frames:
// the capture's writer (giflib) against libcgif
//
//   gif_choices [SIZE [EVERY]]     (default 640 4)
//
// Draws every EVERYth frame of the whole animation at SIZE x SIZE with the
// capture's GL context, as the capture reads it back, and hands each frame to
// every candidate in turn, on this one thread. Prints, for each candidate, the
// mean time a frame (frames differ widely: the last ones are black) and the
// bytes of the whole file. The first row is the capture's own GIF writer
// with no encoder thread. libcgif takes a frame as palette indices, so its
// rows include the same indexing of the whole frame, which is also timed
// alone; it finds the changed rectangle itself, and holds a frame back to do
// so, which makes no difference to the mean.
#include "bench/sampled_frames.h"
#include "capture/frame_writer.h"

#include <cgif.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A whole frame as indices into a palette of its colours in the order met;
// false beyond 256 colours.
bool indexFrame(const std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t>& indices,
                std::vector<std::uint8_t>& palette) {
    const std::size_t pixels = rgba.size() / 4;
    indices.resize(pixels);
    palette.clear();
    std::uint32_t last = 0xffffffffu;
    std::uint8_t lastIndex = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t c;
        std::memcpy(&c, &rgba[4 * i], 4);
        c &= 0x00ffffffu;
        if (c != last) {
            std::size_t k = 0;
            while (k < palette.size() / 3 && std::memcmp(&palette[3 * k], &rgba[4 * i], 3) != 0) {
                ++k;
            }
            if (k == palette.size() / 3) {
                if (k == 256) {
                    return false;
                }
                palette.insert(palette.end(), &rgba[4 * i], &rgba[4 * i] + 3);
            }
            last = c;
            lastIndex = std::uint8_t(k);
        }
        indices[i] = lastIndex;
    }
    return true;
}

int countBytes(void* context, const std::uint8_t*, const std::size_t size) {
    *static_cast<unsigned long long*>(context) += size;
    return CGIF_OK;
}

// A libcgif GIF of every frame, each with its own palette.
class Cgif {
  public:
    Cgif(int side, std::uint32_t frameFlags) : flags(frameFlags) {
        CGIF_Config config{};
        config.attrFlags = CGIF_ATTR_IS_ANIMATED | CGIF_ATTR_NO_GLOBAL_TABLE;
        config.width = std::uint16_t(side);
        config.height = std::uint16_t(side);
        config.numLoops = CGIF_INFINITE_LOOP;
        config.pWriteFn = countBytes;
        config.pContext = &bytes;
        gif = cgif_newgif(&config);
    }
    void frame(const std::vector<std::uint8_t>& rgba) {
        indexFrame(rgba, indices, palette);
        const auto colours = std::uint16_t(palette.size() / 3);
        CGIF_FrameConfig frame{};
        frame.pLocalPalette = palette.data();
        frame.numLocalPaletteEntries = colours;
        frame.pImageData = indices.data();
        frame.attrFlags = CGIF_FRAME_ATTR_USE_LOCAL_TABLE;
        frame.genFlags = flags;
        frame.delay = 2;
        cgif_addframe(gif, &frame);
    }
    unsigned long long finish() {
        cgif_close(gif);
        return bytes;
    }

  private:
    CGIF* gif;
    std::uint32_t flags;
    std::vector<std::uint8_t> indices, palette;
    unsigned long long bytes = 0;
};

struct Candidate {
    const char* name;
    std::function<void(const std::vector<std::uint8_t>& rgba)> frame;
    std::function<unsigned long long()> finish; // the file's bytes
    double milliseconds = 0;                    // all the frames'
};

} // namespace

int main(int argc, char** argv) {
    bench::Sample sample;
    if (!bench::readSample(argc, argv, "gif_choices", 4, sample)) {
        return 2;
    }
    const int side = sample.side;
    std::string error;
    char scratch[] = "/tmp/gif_choices-XXXXXX.gif";
    const int fd = mkstemps(scratch, 4);
    if (fd < 0) {
        std::perror("gif_choices: a scratch file");
        return 1;
    }
    close(fd);
    capture::Options options;
    options.format = capture::Format::Gif;
    options.output = scratch;
    options.width = options.height = side;
    capture::Workers inline_;
    inline_.threads = 0; // coded as it is handed over
    capture::FrameBuffers buffers(std::size_t(side) * side * capture::FRAME_PIXEL_BYTES);
    std::unique_ptr<capture::FrameWriter> writer =
        capture::openGif(options, inline_, {}, buffers, error);
    if (!writer) {
        std::fprintf(stderr, "gif_choices: %s\n", error.c_str());
        return 1;
    }
    Cgif window(side, CGIF_FRAME_GEN_USE_DIFF_WINDOW);
    Cgif transparent(side, CGIF_FRAME_GEN_USE_DIFF_WINDOW | CGIF_FRAME_GEN_USE_TRANSPARENCY);
    std::vector<std::uint8_t> indices, palette;
    std::vector<Candidate> candidates = {
        {"the capture's writer: giflib",
         [&](const auto& rgba) {
             if (!writer->frame(0, rgba.data(), error)) {
                 std::fprintf(stderr, "gif_choices: %s\n", error.c_str());
                 std::exit(1);
             }
         },
         [&] {
             if (!writer->finish(error)) {
                 std::fprintf(stderr, "gif_choices: %s\n", error.c_str());
                 std::exit(1);
             }
             return writer->bytes();
         }},
        {"libcgif, changed rectangle", [&](const auto& rgba) { window.frame(rgba); },
         [&] { return window.finish(); }},
        {"libcgif, changed rectangle and transparency",
         [&](const auto& rgba) { transparent.frame(rgba); }, [&] { return transparent.finish(); }},
        {"the indexing alone", [&](const auto& rgba) { indexFrame(rgba, indices, palette); },
         [] { return 0ULL; }},
    };
    const long frames = bench::drawSample("gif_choices", sample, [&](const auto& frame) {
        for (Candidate& c : candidates) {
            const Clock::time_point start = Clock::now();
            c.frame(frame);
            c.milliseconds +=
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
    });
    if (frames < 0) {
        unlink(scratch);
        return 1;
    }
    bench::printSample(sample, frames);
    std::printf("%-46s %10s %14s %8s\n", "candidate", "ms/frame", "bytes", "size");
    double base = 0;
    for (Candidate& c : candidates) {
        const Clock::time_point start = Clock::now();
        const unsigned long long bytes = c.finish();
        c.milliseconds += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (base == 0) {
            base = double(bytes);
        }
        std::printf("%-46s %10.3f %14llu %7.2fx\n", c.name, c.milliseconds / double(frames), bytes,
                    double(bytes) / base);
    }
    unlink(scratch);
    return 0;
}
