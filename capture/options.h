// options.h - the capture tool's command line
#pragma once

#include "capture/formats.h"

#include <functional>
#include <string>
#include <vector>

namespace capture {

// The tool's name, as it says it before each line it says and in --version.
constexpr char PROGRAM_NAME[] = "varnelle-capture";

// "frames/%04d.png" as its fixed parts and one integer field.
struct NamePattern {
    std::string prefix, suffix;
    int width = 0;        // the field's minimum width
    bool zeroPad = false; // pad with zeros rather than spaces
    std::string format(long step) const;
};

// Frame k is the picture after k steps.
constexpr long MAX_STEP = 10000000;
constexpr long LAST_SCENE_STEP = 1040; // the first all-black frame
constexpr int MAX_SIZE_ASKED = 65535;  // the GL limit is checked later, and is lower

// A video's constant-quality level (libvpx's cq-level, ffmpeg's -crf): 0 to
// libvpx's largest quantizer, lower a better picture in a larger file. The
// default keeps every frame above 40 dB from 320x320 up (docs/PERFORMANCE.md).
constexpr long VIDEO_CRF = 36;
constexpr long MOST_CRF = 63;

struct Options {
    std::string output; // "-" is standard output
    Format format = Format::Png;
    NamePattern pattern;                            // PngSequence only
    long from = 0, to = LAST_SCENE_STEP, every = 1; // a still has from = to
    int width = 640, height = 640;
    long fpsNum = 50, fpsDen = 1; // frames a second, as a fraction
    bool quiet = false;
    bool y4m420 = false;
    bool lossless = false; // a video's
    long crf = VIDEO_CRF;  // a lossy video's

    long frameCount() const { return (to - from) / every + 1; }
};

enum class Parsed {
    Run,   // options are complete
    Done,  // --help or --version was asked for
    Usage, // a usage error
};

// What an output's name leads to, where that decides whether it can be one.
struct OutputTarget {
    bool folder = false;   // an existing folder
    bool terminal = false; // for "-": standard output is a terminal
};
using LookAtOutput = std::function<OutputTarget(const std::string& output)>;

// Reads argv into `options` and checks that they fit together and fit the
// output's name and what `lookAt` says it leads to; looks at nothing else.
// `said` is the text to print for Done (--help's or --version's), or the
// usage error's one line for Usage, naming the option and its value.
Parsed parseArguments(int argc, char** argv, const LookAtOutput& lookAt, Options& options,
                      std::string& said);

// What the file system and the terminal say of `output` now.
OutputTarget lookAtOutput(const std::string& output);

// A usage error as it is said after the tool's name: the problem, and a
// pointer to --help; the process says it, whether parseArguments found it or
// it was found later (a size beyond the GL's largest side).
std::string usageLine(const std::string& problem);

// The usage error for the options' size where it is beyond `largest`, the
// GL's largest side: "--size 'WxH': this GL draws at most N pixels a side";
// empty where it is within it (or `largest` is 0, unknown). The one check of
// the size against the GL: the size asked for is read here, and the GL's
// largest side is found before the run.
std::string sizeBeyond(const Options& options, int largest);

// The options as the parse reads them, for what must list each of them (the
// shell's completion is checked against it).
struct OptionFacts {
    std::string name; // the long name, without "--"
    bool takesValue;
    char letter; // its short form, or 0
};
std::vector<OptionFacts> optionList();

} // namespace capture
