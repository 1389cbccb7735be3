// formats.h - the capture's output formats: one row a format, and what the
// rest of the tool reads of them
#pragma once

#include <string>

// One row a format: FORMAT(name, opener, (facts)), its writer's opener
// (frame_writer.h) and its facts in FormatFacts's order (below, which says
// what each is):
//   (suffix, numbered, dash, still, takes, fps, fpsProblem, share, shareFromEight,
//    onWorkers, unit)
// clang-format off
#define VARNELLE_FORMATS(FORMAT)                                                                    \
    FORMAT(PngSequence, openPngSequence,                                                            \
           (".png",  true,  false, false, 0,                         0,         nullptr,            \
            1.0 / 3, 1.0 / 2, true,  "file"))                                                       \
    FORMAT(Png, openPng,                                                                            \
           (".png",  false, false, true,  0,                         0,         nullptr,            \
            1.0,     1.0,     false, "frame"))                                                      \
    FORMAT(Gif, openGif,                                                                            \
           (".gif",  false, false, false, TAKES_FPS,                 50,        gifFpsProblem,      \
            1.0 / 2, 2.0 / 3, true,  "frame"))                                                      \
    FORMAT(Y4m, openY4m,                                                                            \
           (".y4m",  false, true,  false, TAKES_FPS | TAKES_420,     50,        nullptr,            \
            2.0 / 3, 2.0 / 3, true,  "frame"))                                                      \
    FORMAT(Webm, openWebm,                                                                          \
           (".webm", false, false, false, TAKES_FPS | TAKES_QUALITY, VIDEO_FPS, nullptr,            \
            1.0 / 4, 1.0 / 6, true,  "frame"))
// clang-format on

namespace capture {

enum class Format {
#define VARNELLE_FORMAT_NAME(name, opener, facts) name,
    VARNELLE_FORMATS(VARNELLE_FORMAT_NAME)
#undef VARNELLE_FORMAT_NAME
};

// The options that only some formats take, as a row's `takes` has them.
enum FormatOptions : unsigned {
    TAKES_FPS = 1,     // --fps
    TAKES_420 = 2,     // --y4m-420
    TAKES_QUALITY = 4, // --crf and --lossless
};

// A video's frames a second unless --fps is given: the demo's pace on a
// 60 Hz display, a step a refresh.
constexpr long VIDEO_FPS = 60;

// A GIF's delays are whole centiseconds in 16 bits: at most 100 frames a
// second, and a frame shown at most 655.35 s.
constexpr long MAX_GIF_DELAY = 65535; // centiseconds

// What is wrong with `num`/`den` frames a second in a GIF, said after the
// option and its value; empty where nothing is.
inline std::string gifFpsProblem(long num, long den) {
    if (num > 100 * den) {
        return "a GIF holds at most 100 frames a second";
    }
    if (100 * den > MAX_GIF_DELAY * num) {
        return "a GIF shows a frame at most 655.35 s (" + std::to_string(MAX_GIF_DELAY) +
               " cs), so it needs at least 0.002 frames a second";
    }
    return "";
}

struct FormatFacts {
    Format format;
    const char* suffix; // the output name's ending that chooses it
    // Its name holds a step's field (%04d); of two rows with one suffix, the
    // numbered one is taken where the name has a field.
    bool numbered;
    bool dash;      // "-", standard output, is this format
    bool still;     // one frame, chosen by --step, where the others take --from, --to and --every
    unsigned takes; // the options of FormatOptions that apply to it
    // Its frames a second where --fps is not given; 0 where it has none.
    long fps;
    // What is wrong with the frames a second given, where the format limits
    // them (empty: nothing); null where it does not.
    std::string (*fpsProblem)(long num, long den);
    // The processors the drawing keeps from the coding, of 4 to 7 and of 8
    // or more (1: no split); measured, see docs/PERFORMANCE.md.
    double share, shareFromEight;
    bool onWorkers;   // it codes on encoder threads
    const char* unit; // the closing line's word for what it wrote
};

#define VARNELLE_FORMAT_FACTS_OF(...) __VA_ARGS__
constexpr FormatFacts FORMATS[] = {
#define VARNELLE_FORMAT_FACTS(name, opener, facts) {Format::name, VARNELLE_FORMAT_FACTS_OF facts},
    VARNELLE_FORMATS(VARNELLE_FORMAT_FACTS)
#undef VARNELLE_FORMAT_FACTS
};
#undef VARNELLE_FORMAT_FACTS_OF

constexpr const FormatFacts& factsOf(Format format) {
    return FORMATS[int(format)];
}

} // namespace capture
