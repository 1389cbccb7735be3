// formats.h - the capture's output formats: one row a format, and what the
// rest of the tool reads of them
#pragma once

// FORMAT(name, suffix, numbered, dash, timed, share, shareFromEight, onWorkers, unit, opener)
//   suffix          the output name's ending that chooses it
//   numbered        its name holds a step's field (%04d); of two rows with one
//                   suffix, the numbered one is taken where the name has a field
//   dash            "-", standard output, is this format
//   timed           --fps applies
//   share, shareFromEight
//                   the processors the drawing keeps from the coding, of 4 to
//                   7 and of 8 or more (1: no split); measured, see
//                   docs/PERFORMANCE.md
//   onWorkers       it codes on encoder threads
//   unit            the closing line's word for what it wrote
//   opener          its writer's opener (frame_writer.h)
// clang-format off
#define VARNELLE_FORMATS(FORMAT)                                                                         \
    FORMAT(PngSequence, ".png", true,  false, false, 1.0 / 3, 1.0 / 2, true,  "file",  openPngSequence) \
    FORMAT(Png,         ".png", false, false, false, 1.0,     1.0,     false, "frame", openPng)         \
    FORMAT(Gif,         ".gif", false, false, true,  1.0 / 2, 2.0 / 3, true,  "frame", openGif)         \
    FORMAT(Y4m,         ".y4m", false, true,  true,  2.0 / 3, 2.0 / 3, true,  "frame", openY4m)         \
    FORMAT(Webm,        ".webm", false, false, true, 1.0 / 4, 1.0 / 6, true,  "frame", openWebm)
// clang-format on

namespace capture {

enum class Format {
#define VARNELLE_FORMAT_NAME(name, ...) name,
    VARNELLE_FORMATS(VARNELLE_FORMAT_NAME)
#undef VARNELLE_FORMAT_NAME
};

struct FormatFacts {
    Format format;
    const char* suffix;
    bool numbered, dash, timed;
    double share, shareFromEight;
    bool onWorkers;
    const char* unit;
};

constexpr FormatFacts FORMATS[] = {
#define VARNELLE_FORMAT_FACTS(name, suffix, numbered, dash, timed, share, shareFromEight,          \
                              onWorkers, unit, opener)                                             \
    {Format::name, suffix, numbered, dash, timed, share, shareFromEight, onWorkers, unit},
    VARNELLE_FORMATS(VARNELLE_FORMAT_FACTS)
#undef VARNELLE_FORMAT_FACTS
};

constexpr const FormatFacts& factsOf(Format format) {
    return FORMATS[int(format)];
}

} // namespace capture
