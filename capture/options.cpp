// options.cpp - the capture tool's command line
#include "capture/options.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifndef VARNELLE_VERSION
#error "VARNELLE_VERSION must be defined by the build"
#endif

namespace capture {

namespace {

// The text is handed to `said` as it stands. Its ranges, defaults and endings are written out by
// hand, so a change to WHOLE_OPTIONS, to OPTIONS or to a format has to be made here too. Being a
// raw string, it ends at the first closing parenthesis followed by a double quote, so the text
// cannot hold that pair.
const char* const HELP = R"(Usage: varnelle-capture -o FILE [OPTION]...
Draws exact frames of the Varnelle animation into files, with no display.
Frame N is the picture after N animation steps: frame 0 is the starting scene,
frame 1040 the first all-black one.

The output's name chooses the format:
  -o, --output FILE   FILE.png          one still (see --step), named as given
                      NAME%04d.png      one PNG a frame, numbered by its step
                                        (%d, %Nd or %0Nd; %% is a percent sign)
                      FILE.gif          an animated GIF, looping
                      FILE.y4m, or -    a YUV4MPEG2 stream; - is standard output,
                                        which must not be a terminal
                      FILE.webm         a VP9 video in WebM, every frame in it,
                                        4:2:0 (plays in every browser and most
                                        players; see --crf and --lossless)

Frames:
      --step N        the frame of a still (default 0)
      --from N        the first frame of a sequence, GIF, stream or video
                      (default 0)
      --to M          the last frame (default 1040)
      --every K       every Kth frame from N on (default 1)
      --size W[xH]    the frame size in pixels, drawn at that size as a window of
                      that size shows it (default 640x640; W alone is square)
      --fps F         frames a second of a GIF, a stream or a video (default
                      50, and 60 for a video: the demo's pace at 60 Hz). GIF
                      delays are whole centiseconds up to 655.35 s, so F is
                      from 0.002 to 100 there, and browsers slow down delays
                      under 2 cs (F above 50)
      --y4m-420       4:2:0 chroma in a stream, for players that need it
                      (default 4:4:4, which keeps the flat colours exact);
                      H.264 and most encoders take 4:2:0 only at an even
                      width and height
      --crf N         a video's quality, VP9's constant-quality level (as
                      ffmpeg's -crf and vpxenc's --cq-level), from 0 to 63:
                      lower is a better picture in a larger file (default 36)
      --lossless      a video of exact frames, for archives: VP9's lossless
                      mode in RGB (profile 1), which Chromium, Firefox,
                      WebKit and ffmpeg play exactly; many hardware decoders
                      do not

  -q, --quiet         no progress bar (it is shown only on a terminal)
  -h, --help          show this help and exit
  -V, --version       show the version and exit

Every file appears under its name only when it is complete, and until then a
file that stood there stays as it was. An error or an interrupt leaves nothing
behind. A kill or a power cut can leave a hidden .varnelle-capture-XXXXXX
beside it (where the file system has no unnamed files, or as a file is
replaced), which the next capture in that folder removes. A PNG sequence keeps
its frames from the first with no gap, so that --from resumes it. A replaced
file keeps its mode (and its owner and group where allowed); a symbolic link is
written through to its target.

Pieces made with --from and --to join into one: a sequence's files by their
names, in one folder; GIFs with gifsicle (gifsicle a.gif b.gif >all.gif);
videos with mkvmerge (mkvmerge -o all.webm a.webm + b.webm); and streams of
the same --size, --fps and chroma, byte for byte the run over the whole range,
with the first line, the header, of each but the first left out (tail -n +2,
as in the example below): cat leaves a second header, which ffmpeg reads as
the end of the stream and GStreamer as an error.

A stream on standard output ends quietly, by SIGPIPE, when its reader stops
early (head, a player closed); a named pipe whose reader goes is an error.

On SIGINT, SIGTERM or SIGHUP it stops within a second or so, puts no further
file in place, removes what it had not finished, says so on one line and dies
by that signal; one that was ignored when it started (as under nohup) stays
ignored. Under a limit on processes (ulimit -u, a container's pids limit),
shared with other programs or not, it makes do with the threads it can start
and writes the same bytes. Under a limit on its memory (ulimit -v, ulimit -d,
a memory cgroup's as in a container, or the machine's own) it plans for the
room there is: fewer threads and buffers where the whole plan does not fit,
with the same bytes, and where even that does not fit one line that says how
much it needs and which limit leaves too little, before any frame is drawn. A
--size beyond the GL's largest side is a usage error, found before any frame
is drawn.

Exit status: 0 on success, 1 on a runtime error (no GL, not enough memory, a
file that cannot be written), 2 on a usage error.

Examples:
  varnelle-capture -o still.png --step 400
  varnelle-capture -o varnelle.gif --size 320 --every 2 --fps 25
  varnelle-capture -o frame%04d.png --from 300 --to 400
  varnelle-capture -o varnelle.webm
  varnelle-capture -o a.y4m --to 519 && varnelle-capture -o b.y4m --from 520
  { cat a.y4m; tail -n +2 b.y4m; } >all.y4m
  varnelle-capture -o - --y4m-420 --fps 60 | ffmpeg -i - -colorspace smpte170m \
    -color_primaries smpte170m -color_trc smpte170m -color_range tv varnelle.mp4
)";

// Codes start at 256, above any character's value, so none can clash with a short option's letter
// or with the '?' and ':' that getopt_long returns. optionList also tells the two kinds apart by
// comparing with Step, so Step has to stay the lowest.
enum LongOnly { Step = 256, From, To, Every, Size, Fps, Y4m420, Crf, Lossless };

// The options that take a whole number: their codes, ranges and fields
// (none for --step, which stands apart until the format is known).
struct WholeOption {
    int code;
    // Both ends are allowed values.
    long min, max;
    // Where it is null, readOptions puts the number into Given::stepValue instead.
    long Options::*field;
};

// A row with a field marks the range as given, unless it is Crf's, and parseArguments then refuses
// it for a still. A new whole-number option that has nothing to do with the range therefore needs
// its own case in readOptions as well as a row here.
const WholeOption WHOLE_OPTIONS[] = {
    {Step, 0, MAX_STEP, nullptr},
    {From, 0, MAX_STEP, &Options::from},
    {To, 0, MAX_STEP, &Options::to},
    {Every, 1, MAX_STEP, &Options::every},
    // libvpx's whole range of quantizers, all of which the writer allows.
    {Crf, 0, MOST_CRF, &Options::crf},
};

// The null third column makes getopt_long return the fourth, the code that readOptions acts on.
// Letters must also stand in the short-option string given to getopt_long. The row of zeros ends
// the table for getopt_long, and the loops over it skip that row by its null name.
const option OPTIONS[] = {
    {"output", required_argument, nullptr, 'o'},
    {"step", required_argument, nullptr, Step},
    {"from", required_argument, nullptr, From},
    {"to", required_argument, nullptr, To},
    {"every", required_argument, nullptr, Every},
    {"size", required_argument, nullptr, Size},
    {"fps", required_argument, nullptr, Fps},
    {"y4m-420", no_argument, nullptr, Y4m420},
    {"crf", required_argument, nullptr, Crf}, // ffmpeg's name; vpxenc's is --cq-level
    {"lossless", no_argument, nullptr, Lossless},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Gives the long name for a letter too, so a bad value after -o or --output is reported under the
// same name.
std::string optionName(int code) {
    for (const option& o : OPTIONS) {
        if (o.name && o.val == code) {
            return std::string("--") + o.name;
        }
    }
    return "?";
}

// "--every '0'": the option and the value it was given.
std::string with(int code, const std::string& value) {
    return optionName(code) + " '" + value + "'";
}

// Ignores case in `s` alone: `ending` is compared as it is and so must be in lower case. "A.PNG"
// ends with ".png", but nothing would end with ".PNG".
bool endsWith(const std::string& s, const char* ending) {
    const std::string e(ending);
    if (s.size() < e.size()) {
        return false;
    }
    for (std::size_t i = 0; i < e.size(); ++i) {
        // The cast is needed because tolower is undefined for a negative char, which a byte of a
        // UTF-8 name can be.
        if (std::tolower(static_cast<unsigned char>(s[s.size() - e.size() + i])) != e[i]) {
            return false;
        }
    }
    return true;
}

// A whole number of digits only: no sign, no space, nothing after it, and no
// more than a long holds.
bool readWhole(const std::string& text, long& value) {
    // strtol by itself would skip leading spaces and take a sign, so the first character has to be
    // a digit before it is called.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    // For "12x" strtol stops at the x, so `*end` is not the terminator and the text is refused,
    // though `value` already holds 12. Callers must not use `value` after a false.
    return errno == 0 && *end == '\0';
}

// A whole number in [min, max].
bool parseWhole(const std::string& text, long min, long max, long& value) {
    return readWhole(text, value) && value >= min && value <= max;
}

// Call it once parseWhole has refused the text: the last line takes it that a number which does
// read is out of range. For --every 0 the first two tests pass and the answer is "must be from 1
// to" MAX_STEP.
std::string wholeProblem(const std::string& text, long min, long max) {
    long value = 0;
    if (!text.empty() && text[0] == '-') {
        return "must not be negative";
    }
    if (!readWhole(text, value)) {
        return "not a whole number";
    }
    return "must be from " + std::to_string(min) + " to " + std::to_string(max);
}

// W or WxH.
bool parseSize(const std::string& text, int& width, int& height) {
    // The first x splits the text, so "640x480x2" leaves "480x2" as the height, which is no whole
    // number. "640x" fails as well, on an empty height.
    const std::size_t x = text.find_first_of("xX");
    long w = 0, h = 0;
    if (!parseWhole(text.substr(0, x), 1, MAX_SIZE_ASKED, w)) {
        return false;
    }
    if (x == std::string::npos) {
        h = w;
    } else if (!parseWhole(text.substr(x + 1), 1, MAX_SIZE_ASKED, h)) {
        return false;
    }
    // Written once both sides have been read, so a refused size leaves the caller's width and
    // height as they were.
    width = int(w);
    height = int(h);
    return true;
}

// Euclid's algorithm. For 1250 and 100 the pairs go (1250, 100), (100, 50), (50, 0), and the
// result is 50.
long gcd(long a, long b) {
    while (b) {
        const long t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// A positive decimal of at most three places, up to 1000, as a fraction.
bool parseFps(const std::string& text, long& num, long& den) {
    // "12.50" splits into 12 and "50", which gives 1250/100 and, reduced, 25/2. The rate stays a
    // fraction so that no rounding enters it.
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
    long w = 0, p = 0;
    // Digits are needed on both sides of a dot: ".5" and "5." are refused because an empty part
    // does not read as a number.
    if (!parseWhole(whole, 0, 1000, w) || part.size() > 3 ||
        (dot != std::string::npos && !parseWhole(part, 0, 999, p))) {
        return false;
    }
    den = 1;
    // The denominator follows the count of digits and not their value, so leading zeros count:
    // "1.05" has p = 5 and den = 100, which makes 105/100 and then 21/20.
    for (std::size_t i = 0; i < part.size(); ++i) {
        den *= 10;
    }
    num = w * den + p;
    // Catches what the separate checks let through: "0.000" gives 0, and "1000.5" gives 10005
    // against a bound of 10000.
    if (num <= 0 || num > 1000 * den) {
        return false;
    }
    const long g = gcd(num, den);
    num /= g;
    den /= g;
    return true;
}

// Splits a PNG name with one integer field (%d, %Nd or %0Nd; %% is a percent
// sign). False when the name is no such pattern: it then names a still.
bool parsePattern(const std::string& name, NamePattern& pattern) {
    // `fixed` gathers the literal text, first what precedes the field and then what follows it.
    // "frame%04d.png" gives the prefix "frame", zero padding, width 4 and the suffix ".png". A
    // false return can leave `pattern` partly filled.
    bool found = false;
    std::string fixed;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            fixed += name[i];
            continue;
        }
        if (i + 1 < name.size() && name[i + 1] == '%') {
            fixed += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        // One leading 0 is the padding flag and not part of the width, so "%04d" has width 4 and
        // "%0d" has width 0, which pads nothing.
        const bool zero = j < name.size() && name[j] == '0';
        j += zero;
        std::string digits;
        while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) {
            digits += name[j++];
        }
        // Refuses a % that ends the name, any conversion but d, a width of three digits or more,
        // and a second field, since one step number can fill one field.
        if (j >= name.size() || name[j] != 'd' || digits.size() > 2 || found) {
            return false;
        }
        found = true;
        pattern.prefix = fixed;
        fixed.clear();
        pattern.zeroPad = zero;
        pattern.width = digits.empty() ? 0 : int(std::strtol(digits.c_str(), nullptr, 10));
        // Leaves i on the 'd', which the loop's own ++i then steps past.
        i = j;
    }
    pattern.suffix = fixed;
    return found;
}

// The name in single quotes, as a shell reads it back.
std::string shellQuoted(const std::string& s) {
    // Within single quotes a shell takes everything literally except the quote itself, so each
    // quote closes the string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Serves the wording of unknownFormat's message alone; an ending listed here does not make a
// format available.
bool isVideoName(const std::string& name) {
    for (const char* e : {".mp4", ".m4v", ".mkv", ".webm", ".mov", ".avi", ".ogv"}) {
        if (endsWith(name, e)) {
            return true;
        }
    }
    return false;
}

// A short option's letter, or a long-only option's code.
bool isOptionCode(int code) {
    for (const option& o : OPTIONS) {
        if (o.name && o.val == code) {
            return true;
        }
    }
    return false;
}

// Null for the codes that readOptions handles in its switch, and for getopt_long's error codes.
const WholeOption* wholeOption(int code) {
    for (const WholeOption& o : WHOLE_OPTIONS) {
        if (o.code == code) {
            return &o;
        }
    }
    return nullptr;
}

// What getopt_long found wrong with the option it just read.
std::string getoptProblem(int code, char** argv) {
    // getopt_long returns ':' for a missing value because the short-option string starts with a
    // colon; without it this would come back as '?', like an unknown option.
    if (code == ':') {
        return (optopt ? (optopt == 'o' ? std::string("--output") : optionName(optopt))
                       : std::string(argv[optind - 1])) +
               " needs a value";
    }
    // A long option given a value it does not take comes back as that
    // option's code, an unknown short option as its letter, which is no
    // option's, and an unknown long option as 0.
    if (optopt && isOptionCode(optopt)) {
        return optionName(optopt) + " takes no value";
    }
    if (optopt) {
        return std::string("unknown option '-") + char(optopt) + "'";
    }
    // getopt_long has already stepped past the bad word, hence optind - 1. The cut at '=' keeps
    // the value out of the message: "--foo=3" is reported as '--foo'.
    const std::string arg = argv[optind - 1];
    return "unknown option '" + arg.substr(0, arg.find('=')) + "'";
}

// What the command line gave besides the options' own fields: what decides,
// once the format is known, whether they fit it.
struct Given {
    // These flags record that an option was typed, which its value cannot show: --from 0 equals
    // the default, yet it must still be refused for a still.
    bool output = false, range = false, crf = false;
    bool step = false;
    // Stays 0 without --step, which makes frame 0 a still's default.
    long stepValue = 0;
    std::string fps; // as given; empty unless --fps was
};

// Reads argv's options into `options` and `given`, each value checked on
// its own: Run where they all read, else Done or Usage with `said`.
Parsed readOptions(int argc, char** argv, Options& options, Given& given, std::string& said) {
    const auto usage = [&said](const std::string& problem) {
        said = problem;
        return Parsed::Usage;
    };
    opterr = 0; // errors are reported by the caller, in one line each
    optind = 0; // 0, not 1: glibc then forgets a previous parse's place within a word
    for (int c; (c = getopt_long(argc, argv, ":o:qhV", OPTIONS, nullptr)) != -1;) {
        // optarg is null for an option that takes no value, and a std::string must not be built
        // from null.
        const std::string value = optarg ? optarg : "";
        if (const WholeOption* whole = wholeOption(c)) {
            long n = 0;
            if (!parseWhole(value, whole->min, whole->max, n)) {
                return usage(with(c, value) + ": " + wholeProblem(value, whole->min, whole->max));
            }
            if (whole->field) {
                // A repeated option simply overwrites the earlier value, so the last one counts.
                options.*(whole->field) = n;
                (c == Crf ? given.crf : given.range) = true;
            } else {
                given.stepValue = n;
                given.step = true;
            }
            continue;
        }
        switch (c) {
        case 'o':
            options.output = value;
            given.output = true;
            break;
        case Size:
            if (!parseSize(value, options.width, options.height)) {
                return usage(with(c, value) + ": not W or WxH with sides from 1 to " +
                             std::to_string(MAX_SIZE_ASKED));
            }
            break;
        case Fps:
            if (!parseFps(value, options.fpsNum, options.fpsDen)) {
                return usage(with(c, value) + ": not a number above 0 and at most 1000");
            }
            // Kept as typed for two uses: being non-empty marks --fps as given, and parseArguments
            // quotes it if the format refuses the rate.
            given.fps = value;
            break;
        case Y4m420:
            options.y4m420 = true;
            break;
        case Lossless:
            options.lossless = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'h':
            // Returns at once, so what follows is not looked at, while an earlier mistake wins:
            // "--help --every 0" shows the help, "--every 0 --help" is a usage error.
            said = HELP;
            return Parsed::Done;
        case 'V':
            said = std::string(PROGRAM_NAME) + " " + VARNELLE_VERSION + "\n";
            return Parsed::Done;
        default:
            // Reached by getopt_long's '?' and ':'.
            return usage(getoptProblem(c, argv));
        }
    }
    // glibc's getopt_long moves plain words behind the options as it goes, so by default any that
    // were given are left from optind on, wherever they stood.
    if (optind < argc) {
        return usage(std::string("unexpected argument '") + argv[optind] + "'");
    }
    if (!given.output) {
        return usage("--output is required");
    }
    return Parsed::Run;
}

// The format whose row the output's name chooses, the pattern of a
// numbered one's name read into `pattern`; null where none does.
const FormatFacts* formatNamed(const std::string& out, const Given& given, NamePattern& pattern) {
    // The first row that fits wins, so the order of FORMATS matters where rows share an ending.
    // With --step a numbered row is passed over, and a name such as a%04d.png is then a still's
    // literal name.
    for (const FormatFacts& f : FORMATS) {
        // A still's name is taken as it stands, whatever it holds.
        const bool named = out == "-"
                               ? f.dash
                               : endsWith(out, f.suffix) &&
                                     (!f.numbered || (!given.step && parsePattern(out, pattern)));
        if (named) {
            return &f;
        }
    }
    return nullptr;
}

// Why a name chooses no format: the formats' endings, in their rows' order,
// or, for a video's name, the recipe of the examples (at the demo's pace and
// with the stream's colours).
std::string unknownFormat(const std::string& out) {
    if (isVideoName(out)) {
        return std::string("unknown format; a video is .webm, or pipe a stream into ffmpeg: ") +
               PROGRAM_NAME +
               " -o - --y4m-420 --fps 60 | ffmpeg -i - "
               "-colorspace smpte170m -color_primaries smpte170m "
               "-color_trc smpte170m -color_range tv " +
               shellQuoted(out);
    }
    std::vector<std::string> endings;
    for (const FormatFacts& f : FORMATS) {
        // Rows may share an ending, which the message should name once.
        if (std::find(endings.begin(), endings.end(), f.suffix) == endings.end()) {
            endings.push_back(f.suffix);
        }
    }
    std::string list;
    for (std::size_t i = 0; i < endings.size(); ++i) {
        // Three endings come out as "A, B or C": nothing before the first, " or " before the last
        // and a comma before those between.
        list += (i == 0 ? "" : i + 1 == endings.size() ? " or " : ", ") + endings[i];
    }
    return "unknown format; name a " + list + " file, or - for a stream";
}

// The first option given that the format does not take, as a problem; empty
// where it takes them all.
std::string notTaken(const Options& options, const Given& given, const FormatFacts& format) {
    // The rows' order decides which problem is reported when several options do not fit. --crf is
    // judged by its flag because its field holds a number whether or not it was given.
    const struct {
        bool given;
        unsigned takes;
        const char* problem;
    } own[] = {
        {!given.fps.empty(), TAKES_FPS, "--fps is for a GIF, a stream or a video"},
        {options.y4m420, TAKES_420, "--y4m-420 is for a stream (.y4m or -)"},
        {options.lossless, TAKES_QUALITY, "--lossless is for a video (.webm)"},
        {given.crf, TAKES_QUALITY, "--crf is for a video (.webm)"},
    };
    for (const auto& o : own) {
        if (o.given && !(format.takes & o.takes)) {
            return o.problem;
        }
    }
    return "";
}

} // namespace

// The width is a minimum: with width 4 and zero padding, step 7 gives "0007", while step 12345
// keeps its five digits.
std::string NamePattern::format(long step) const {
    std::string digits = std::to_string(step);
    if (int(digits.size()) < width) {
        digits.insert(0, std::size_t(width) - digits.size(), zeroPad ? '0' : ' ');
    }
    return prefix + digits + suffix;
}

std::string usageLine(const std::string& problem) {
    return problem + " (try '" + PROGRAM_NAME + " --help')";
}

// A `largest` of 0 or less sets no bound, and a side equal to it is allowed. With 2048, a size of
// 640x4096 is a problem because of its height alone.
std::string sizeBeyond(const Options& options, int largest) {
    if (largest <= 0 || (options.width <= largest && options.height <= largest)) {
        return "";
    }
    return "--size '" + std::to_string(options.width) + "x" + std::to_string(options.height) +
           "': this GL draws at most " + std::to_string(largest) + " pixels a side";
}

// Options that are not given keep what the caller put in `options`, so it must come in holding the
// defaults. `said` is set on each result but Run. After any other result `options` may be partly
// filled and should not be used.
Parsed parseArguments(int argc, char** argv, const LookAtOutput& lookAt, Options& options,
                      std::string& said) {
    Given given;
    if (const Parsed read = readOptions(argc, argv, options, given, said); read != Parsed::Run) {
        return read;
    }
    const auto usage = [&said](const std::string& problem) {
        said = problem;
        return Parsed::Usage;
    };
    const std::string& out = options.output;
    const auto outputIs = [&](const std::string& problem) {
        return usage("--output '" + out + "': " + problem);
    };
    const OutputTarget target = lookAt(out);
    // Tested before the format, so a folder called x.png is reported as a folder. out.back() needs
    // a name that is not empty; lookAtOutput keeps to that, as stat fails on an empty path.
    if (out != "-" && target.folder) {
        return outputIs("is a folder; name a file in it, such as " + out +
                        (out.back() == '/' ? "" : "/") + "varnelle.gif");
    }
    if (out == "-" && target.terminal) {
        return outputIs("standard output is a terminal; redirect it to a file or pipe it into "
                        "a program");
    }
    const FormatFacts* format = formatNamed(out, given, options.pattern);
    if (!format) {
        return outputIs(unknownFormat(out));
    }
    options.format = format->format;
    if (format->still && given.range) {
        return usage(
            "--from, --to and --every are for a sequence, a GIF, a stream or a video; a still "
            "takes --step (a sequence's name has one %d, %Nd or %0Nd field)");
    }
    if (!format->still && given.step) {
        return usage(
            "--step is for a still (.png); a sequence, a GIF, a stream or a video takes --from, "
            "--to and --every");
    }
    if (const std::string problem = notTaken(options, given, *format); !problem.empty()) {
        return usage(problem);
    }
    // notTaken cannot catch this pair, because both options need the same TAKES_QUALITY bit.
    if (given.crf && options.lossless) {
        return usage("--crf is for a lossy video; --lossless keeps every pixel");
    }
    // A format with a rate of its own replaces the general default, but not a rate the user gave.
    // This has to come before fpsProblem, which judges the final rate.
    if (given.fps.empty() && format->fps > 0) {
        options.fpsNum = format->fps;
        options.fpsDen = 1;
    }
    // A still becomes a range of one frame, so from, to and every describe it as they do a
    // sequence.
    if (format->still) {
        options.from = options.to = given.stepValue;
        options.every = 1;
    } else if (options.from > options.to) {
        return usage("--from " + std::to_string(options.from) + " is after --to " +
                     std::to_string(options.to));
    }
    // Null for a format that sets no further rule on the rate; an empty answer means the rate will
    // do.
    if (format->fpsProblem) {
        if (const std::string problem = format->fpsProblem(options.fpsNum, options.fpsDen);
            !problem.empty()) {
            return usage(with(Fps, given.fps) + ": " + problem);
        }
    }
    return Parsed::Run;
}

OutputTarget lookAtOutput(const std::string& output) {
    OutputTarget target;
    struct stat st;
    // The order of the tests matters: st is filled only if stat succeeds. A path that does not
    // exist yet counts as no folder, and since stat follows symbolic links, a link to a folder
    // counts as one.
    target.folder = output != "-" && stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    target.terminal = output == "-" && isatty(STDOUT_FILENO);
    return target;
}

// Built from the table that getopt_long reads, so the list cannot drift from what the parser
// accepts. A '\0' stands for an option with no letter.
std::vector<OptionFacts> optionList() {
    std::vector<OptionFacts> list;
    for (const option& o : OPTIONS) {
        if (o.name) {
            // A long-only option's code is above any letter's.
            list.push_back(
                {o.name, o.has_arg == required_argument, o.val < Step ? char(o.val) : '\0'});
        }
    }
    return list;
}

} // namespace capture
