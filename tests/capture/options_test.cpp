// options_test.cpp - the capture's command line read in-process: each option
// accepted at its edges, refused past them, and the words of each refusal
#include "capture/options.h"
#include "testkit/named_case.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using capture::Format;
using capture::Options;
using capture::OutputTarget;
using capture::Parsed;

// argv for parseArguments: the program's name first, the strings kept alive.
struct Argv {
    // Takes the vector by value, so a row's const args are copied once by the caller and then
    // moved into place; the table itself stays untouched for the test's messages.
    explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
        // The name goes in before a single pointer is taken. Inserting at the front shifts the
        // other strings, and a short string usually keeps its characters inside the object, so a
        // pointer taken earlier would no longer lead to its own text.
        strings.insert(strings.begin(), "varnelle-capture");
        // The loop goes by reference: a copy would die at the end of its turn and leave its
        // pointer dangling. It is non-const because data() must give a char*, not a const char*.
        for (std::string& s : strings) {
            pointers.push_back(s.data());
        }
        // argv ends in a null pointer, as it does for main, so code that walks to argv[argc] finds
        // its end. With {"-o", "a.gif"} there are three strings and four pointers.
        pointers.push_back(nullptr);
    }
    // Counts the strings, not the pointers, so the closing null is left out, as main's argc leaves
    // it out.
    int argc() const { return int(strings.size()); }
    char** argv() { return pointers.data(); }

    // Owns the characters that pointers leads to. After construction neither adding to it nor
    // changing its elements is allowed, and a copy of the struct would still point into the first
    // one's strings.
    std::vector<std::string> strings;
    // In the order of strings, with one entry more for the null. It is a vector of char*, not of
    // const char*, because parseArguments is handed a char**.
    std::vector<char*> pointers;
};

// Parses `args` with the output leading to `target`.
Parsed parsed(std::vector<std::string> args, Options& options, std::string& said,
              OutputTarget target = {}) {
    // A named local, so the strings outlive the call below. They die when this function returns,
    // so whatever a test reads from options or said afterwards must not point into argv.
    Argv a(std::move(args));
    // The function that tells where an output leads ignores the name it is asked about and gives
    // the row's fixed answer. A row can thus claim a folder or a terminal without either being
    // there, and this answer does not vary with where the tests are run.
    return capture::parseArguments(
        a.argc(), a.argv(), [target](const std::string&) { return target; }, options, said);
}

// A row is filled by position: its first value goes to the NamedCase base, the rest to the fields
// below in order. Most of them are plain numbers, so a field put in the middle could shift the
// values of existing rows without an error; one added at the end with a default leaves them as
// they are.
struct AcceptedCase : testkit::NamedCase {
    // The arguments without the program's name, which Argv puts in front.
    std::vector<std::string> args;
    // Follows from the output's name, in either case of letters: "-" is a stream, "A.GIF" a GIF. A
    // .png is a sequence where its name has a field and a range is given, as in "f/%04d.png" with
    // --to 3; "%d.png" with --step 3 is a still.
    Format format;
    // For a still both ends are the step: --step 3 gives 3, 3, 1, and no option gives 0, 0, 1. The
    // other formats run from 0 to 1040 unless told otherwise. Equal ends, such as 7 and 7, are a
    // valid range.
    long from, to, every;
    // One number sets both sides, so --size 1 gives 1 by 1; a pair may be split by a capital X, so
    // 65535X2 gives 65535 by 2. Without --size both are 640.
    int width, height;
    // The rate as a fraction in lowest terms, so that a decimal is held exactly: 29.970 is
    // 29970/1000, reduced to 2997/100, and 0.002 is 2/1000, reduced to 1/500. The default is 50/1,
    // but 60/1 for a video.
    long fpsNum, fpsDen;
    // Rows that stop at fpsDen expect 36, including those for stills, GIFs and streams, where the
    // parser leaves the default alone. The last two video rows with --crf set the ends of its
    // range, 0 and 63.
    long crf = 36; // a video's level: unless given, the one it had before it could be
};

// Empty, as it only ties the row type to the tests; its name must match the one given to
// INSTANTIATE_TEST_SUITE_P below.
class Accepted : public ::testing::TestWithParam<AcceptedCase> {};

// A row states the full set of values and not just the ones its options change, so an option that
// disturbs another's field fails here. The --lossless and --y4m-420 flags have no column: their
// rows show that they are accepted and leave these values alone.
TEST_P(Accepted, ReadsTheOptionsAsGiven) {
    const AcceptedCase& c = GetParam();
    // Fresh for each row, so a value the arguments don't mention is the default and nothing
    // carries over from another row.
    Options o;
    std::string said;
    // Stops the test on a refusal, since the fields would then say nothing about the row; the
    // refusal's words are shown instead.
    ASSERT_EQ(parsed(c.args, o, said), Parsed::Run) << said;
    // From here on a mismatch doesn't end the test, so one run shows every field that is wrong.
    EXPECT_EQ(o.format, c.format);
    EXPECT_EQ(o.from, c.from);
    EXPECT_EQ(o.to, c.to);
    EXPECT_EQ(o.every, c.every);
    EXPECT_EQ(o.width, c.width);
    EXPECT_EQ(o.height, c.height);
    // The two parts are compared apart, so 29970/1000 would fail although it is the same rate as
    // 2997/100.
    EXPECT_EQ(o.fpsNum, c.fpsNum);
    EXPECT_EQ(o.fpsDen, c.fpsDen);
    EXPECT_EQ(o.crf, c.crf);
}

// Each numeric option at both ends of its range, the sizes and rates at
// theirs, and the format each name gives.
INSTANTIATE_TEST_SUITE_P(
    Edges, Accepted,
    ::testing::Values(
        AcceptedCase{"defaults_gif", {"-o", "a.gif"}, Format::Gif, 0, 1040, 1, 640, 640, 50, 1},
        AcceptedCase{
            "still_first", {"-o", "a.png", "--step", "0"}, Format::Png, 0, 0, 1, 640, 640, 50, 1},
        AcceptedCase{"still_last",
                     {"-o", "a.png", "--step", "10000000"},
                     Format::Png,
                     10000000,
                     10000000,
                     1,
                     640,
                     640,
                     50,
                     1},
        AcceptedCase{"range_ends",
                     {"-o", "a.y4m", "--from", "0", "--to", "10000000"},
                     Format::Y4m,
                     0,
                     10000000,
                     1,
                     640,
                     640,
                     50,
                     1},
        AcceptedCase{
            "every_one", {"-o", "a.y4m", "--every", "1"}, Format::Y4m, 0, 1040, 1, 640, 640, 50, 1},
        AcceptedCase{"every_most",
                     {"-o", "a.y4m", "--every", "10000000"},
                     Format::Y4m,
                     0,
                     1040,
                     10000000,
                     640,
                     640,
                     50,
                     1},
        AcceptedCase{"one_frame",
                     {"-o", "a.gif", "--from", "7", "--to", "7"},
                     Format::Gif,
                     7,
                     7,
                     1,
                     640,
                     640,
                     50,
                     1},
        AcceptedCase{
            "size_square", {"-o", "a.png", "--size", "1"}, Format::Png, 0, 0, 1, 1, 1, 50, 1},
        AcceptedCase{"size_largest",
                     {"-o", "a.png", "--size", "65535X2"},
                     Format::Png,
                     0,
                     0,
                     1,
                     65535,
                     2,
                     50,
                     1},
        AcceptedCase{"fps_fraction",
                     {"-o", "-", "--fps", "29.970"},
                     Format::Y4m,
                     0,
                     1040,
                     1,
                     640,
                     640,
                     2997,
                     100},
        AcceptedCase{"fps_fastest_stream",
                     {"-o", "-", "--fps", "1000"},
                     Format::Y4m,
                     0,
                     1040,
                     1,
                     640,
                     640,
                     1000,
                     1},
        AcceptedCase{"fps_slowest_gif",
                     {"-o", "a.gif", "--fps", "0.002"},
                     Format::Gif,
                     0,
                     1040,
                     1,
                     640,
                     640,
                     1,
                     500},
        AcceptedCase{"fps_fastest_gif",
                     {"-o", "a.gif", "--fps", "100"},
                     Format::Gif,
                     0,
                     1040,
                     1,
                     640,
                     640,
                     100,
                     1},
        AcceptedCase{"sequence",
                     {"-o", "f/%04d.png", "--to", "3"},
                     Format::PngSequence,
                     0,
                     3,
                     1,
                     640,
                     640,
                     50,
                     1},
        AcceptedCase{"sequence_widest_field",
                     {"-o", "%99d.png", "--to", "3"},
                     Format::PngSequence,
                     0,
                     3,
                     1,
                     640,
                     640,
                     50,
                     1},
        // A field of three digits is no field: the name is a still's.
        AcceptedCase{"three_digit_field_is_a_still",
                     {"-o", "%100d.png"},
                     Format::Png,
                     0,
                     0,
                     1,
                     640,
                     640,
                     50,
                     1},
        AcceptedCase{"still_named_as_given",
                     {"-o", "%d.png", "--step", "3"},
                     Format::Png,
                     3,
                     3,
                     1,
                     640,
                     640,
                     50,
                     1},
        AcceptedCase{"upper_case_name", {"-o", "A.GIF"}, Format::Gif, 0, 1040, 1, 640, 640, 50, 1},
        // A video runs at the demo's pace at 60 Hz unless told otherwise.
        AcceptedCase{"video_at_sixty", {"-o", "a.webm"}, Format::Webm, 0, 1040, 1, 640, 640, 60, 1},
        AcceptedCase{"video_fps_given",
                     {"-o", "A.WEBM", "--fps", "25", "--lossless"},
                     Format::Webm,
                     0,
                     1040,
                     1,
                     640,
                     640,
                     25,
                     1},
        AcceptedCase{"video_best",
                     {"-o", "a.webm", "--crf", "0"},
                     Format::Webm,
                     0,
                     1040,
                     1,
                     640,
                     640,
                     60,
                     1,
                     0},
        AcceptedCase{"video_worst",
                     {"-o", "a.webm", "--crf", "63"},
                     Format::Webm,
                     0,
                     1040,
                     1,
                     640,
                     640,
                     60,
                     1,
                     63},
        // --y4m-420 by the stream, whichever name gives it.
        AcceptedCase{"chroma_420_stream",
                     {"-o", "a.y4m", "--y4m-420"},
                     Format::Y4m,
                     0,
                     1040,
                     1,
                     640,
                     640,
                     50,
                     1},
        AcceptedCase{
            "chroma_420_dash", {"-o", "-", "--y4m-420"}, Format::Y4m, 0, 1040, 1, 640, 640, 50, 1}),
    testkit::caseName);

// Filled by position like AcceptedCase. The target comes last and has a default, so just the rows
// about a folder or a terminal name it.
struct RefusedCase : testkit::NamedCase {
    // Order can matter: two rows give --crf and --lossless in opposite orders and expect the same
    // line, so that rule must be judged once all options are read, not as each one arrives.
    std::vector<std::string> args;
    // Quotes a bad value as it was typed. A number too large for a long has its own wording:
    // 1000000000000000000 fits in 64 bits and is refused for its range, while 99999999999999999999
    // does not fit and is "not a whole number".
    const char* said; // the whole line, without the program's name and the pointer to --help
    // The first flag stands for a folder, the second for a terminal, as the last two rows set
    // them.
    OutputTarget target = {};
};

// A fixture of its own because a suite has one parameter type. Both tables use the prefix Edges,
// and the fixture's name keeps their tests apart.
class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, SaysWhyInOneLine) {
    const RefusedCase& c = GetParam();
    // Needed for the call, but not looked at afterwards: what a refused parse leaves in it is not
    // checked here.
    Options o;
    std::string said;
    // Doesn't stop on a mismatch, so the message below is compared too and helps to explain a
    // wrong result.
    EXPECT_EQ(parsed(c.args, o, said, c.target), Parsed::Usage);
    // Compares the whole text, not a part of it, so a line break or the program's name in front
    // would fail. Rewording a refusal in the parser means changing its row as well.
    EXPECT_EQ(said, c.said);
}

// Just past each range, each kind of bad number, and each rule between the
// options and the output.
INSTANTIATE_TEST_SUITE_P(
    Edges, Refused,
    ::testing::Values(
        RefusedCase{"step_past_last",
                    {"-o", "a.png", "--step", "10000001"},
                    "--step '10000001': must be from 0 to 10000000"},
        RefusedCase{
            "step_negative", {"-o", "a.png", "--step", "-1"}, "--step '-1': must not be negative"},
        RefusedCase{"to_past_last",
                    {"-o", "a.gif", "--to", "10000001"},
                    "--to '10000001': must be from 0 to 10000000"},
        RefusedCase{
            "from_negative", {"-o", "a.gif", "--from", "-5"}, "--from '-5': must not be negative"},
        RefusedCase{"every_zero",
                    {"-o", "a.gif", "--every", "0"},
                    "--every '0': must be from 1 to 10000000"},
        RefusedCase{"more_than_a_long",
                    {"-o", "a.gif", "--to", "99999999999999999999"},
                    "--to '99999999999999999999': not a whole number"},
        RefusedCase{"nineteen_digits",
                    {"-o", "a.gif", "--to", "1000000000000000000"},
                    "--to '1000000000000000000': must be from 0 to 10000000"},
        RefusedCase{"plus_sign", {"-o", "a.gif", "--to", "+5"}, "--to '+5': not a whole number"},
        RefusedCase{
            "leading_space", {"-o", "a.gif", "--to", " 5"}, "--to ' 5': not a whole number"},
        RefusedCase{
            "trailing_junk", {"-o", "a.gif", "--to", "12x"}, "--to '12x': not a whole number"},
        RefusedCase{
            "empty_number", {"-o", "a.gif", "--every", ""}, "--every '': not a whole number"},
        RefusedCase{"size_zero",
                    {"-o", "a.png", "--size", "0"},
                    "--size '0': not W or WxH with sides from 1 to 65535"},
        RefusedCase{"size_past_largest",
                    {"-o", "a.png", "--size", "65536"},
                    "--size '65536': not W or WxH with sides from 1 to 65535"},
        RefusedCase{"fps_zero",
                    {"-o", "-", "--fps", "0"},
                    "--fps '0': not a number above 0 and at most 1000"},
        RefusedCase{"fps_past_fastest",
                    {"-o", "-", "--fps", "1000.001"},
                    "--fps '1000.001': not a number above 0 and at most 1000"},
        RefusedCase{"gif_past_fastest",
                    {"-o", "a.gif", "--fps", "100.5"},
                    "--fps '100.5': a GIF holds at most 100 frames a second"},
        RefusedCase{
            "gif_past_slowest",
            {"-o", "a.gif", "--fps", "0.001"},
            "--fps '0.001': a GIF shows a frame at most 655.35 s (65535 cs), so it needs at "
            "least 0.002 frames a second"},
        RefusedCase{"from_after_to",
                    {"-o", "a.gif", "--from", "9", "--to", "3"},
                    "--from 9 is after --to 3"},
        RefusedCase{"no_output", {"--step", "3"}, "--output is required"},
        RefusedCase{"unknown_long", {"-o", "a.gif", "--speed=2"}, "unknown option '--speed'"},
        RefusedCase{"unknown_short", {"-o", "a.gif", "-x"}, "unknown option '-x'"},
        RefusedCase{"missing_value", {"-o", "a.gif", "--every"}, "--every needs a value"},
        RefusedCase{"value_not_taken", {"-o", "a.gif", "--quiet=yes"}, "--quiet takes no value"},
        RefusedCase{"stray_argument", {"-o", "a.gif", "stray"}, "unexpected argument 'stray'"},
        RefusedCase{"step_of_a_gif",
                    {"-o", "a.gif", "--step", "3"},
                    "--step is for a still (.png); a sequence, a GIF, a stream or a video takes "
                    "--from, --to "
                    "and --every"},
        RefusedCase{"range_of_a_still",
                    {"-o", "a.png", "--to", "3"},
                    "--from, --to and --every are for a sequence, a GIF, a stream or a video; a "
                    "still takes "
                    "--step (a sequence's name has one %d, %Nd or %0Nd field)"},
        RefusedCase{"range_of_a_three_digit_field",
                    {"-o", "%0100d.png", "--to", "3"},
                    "--from, --to and --every are for a sequence, a GIF, a stream or a video; a "
                    "still takes "
                    "--step (a sequence's name has one %d, %Nd or %0Nd field)"},
        RefusedCase{"fps_of_a_still",
                    {"-o", "a.png", "--fps", "10"},
                    "--fps is for a GIF, a stream or a video"},
        RefusedCase{"lossless_of_a_stream",
                    {"-o", "a.y4m", "--lossless"},
                    "--lossless is for a video (.webm)"},
        RefusedCase{
            "crf_past_worst", {"-o", "a.webm", "--crf", "64"}, "--crf '64': must be from 0 to 63"},
        RefusedCase{
            "crf_negative", {"-o", "a.webm", "--crf", "-1"}, "--crf '-1': must not be negative"},
        RefusedCase{"crf_of_a_gif", {"-o", "a.gif", "--crf", "20"}, "--crf is for a video (.webm)"},
        RefusedCase{"crf_of_a_stream", {"-o", "-", "--crf", "20"}, "--crf is for a video (.webm)"},
        RefusedCase{
            "crf_of_a_still", {"-o", "a.png", "--crf", "20"}, "--crf is for a video (.webm)"},
        RefusedCase{"crf_of_a_lossless_video",
                    {"-o", "a.webm", "--lossless", "--crf", "20"},
                    "--crf is for a lossy video; --lossless keeps every pixel"},
        RefusedCase{"crf_before_lossless",
                    {"-o", "a.webm", "--crf", "36", "--lossless"},
                    "--crf is for a lossy video; --lossless keeps every pixel"},
        RefusedCase{"chroma_of_a_video",
                    {"-o", "a.webm", "--y4m-420"},
                    "--y4m-420 is for a stream (.y4m or -)"},
        RefusedCase{"chroma_of_a_gif",
                    {"-o", "a.gif", "--y4m-420"},
                    "--y4m-420 is for a stream (.y4m or -)"},
        RefusedCase{
            "unknown_format",
            {"-o", "a.jpg"},
            "--output 'a.jpg': unknown format; name a .png, .gif, .y4m or .webm file, or - for a "
            "stream"},
        RefusedCase{
            "video_name",
            {"-o", "v.mp4"},
            "--output 'v.mp4': unknown format; a video is .webm, or pipe a stream into ffmpeg: "
            "varnelle-capture -o - --y4m-420 --fps 60 | ffmpeg -i - -colorspace smpte170m "
            "-color_primaries smpte170m -color_trc smpte170m -color_range tv 'v.mp4'"},
        RefusedCase{"a_folder",
                    {"-o", "shots"},
                    "--output 'shots': is a folder; name a file in it, such as shots/varnelle.gif",
                    OutputTarget{true, false}},
        RefusedCase{"a_terminal",
                    {"-o", "-"},
                    "--output '-': standard output is a terminal; redirect it to a file or pipe it "
                    "into a program",
                    OutputTarget{false, true}}),
    testkit::caseName);

// --help and --version are said, not printed, and end the parse.
TEST(Parse, HelpAndVersionAreSaid) {
    Options o;
    std::string said;
    // No output is named, yet this is not refused as {"--step", "3"} is with "--output is
    // required": the version is answered before that rule applies.
    EXPECT_EQ(parsed({"--version"}, o, said), Parsed::Done);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests for a prefix. What follows the space is left open, and a new version number needs no
    // change here.
    EXPECT_EQ(said.rfind("varnelle-capture ", 0), 0u) << said;
    // The command line is otherwise complete and would give Run for the GIF; --help after it still
    // turns the result into Done.
    EXPECT_EQ(parsed({"-o", "a.gif", "--help"}, o, said), Parsed::Done);
    // Looks for the usage line anywhere in the text, so words before or after it may change
    // freely.
    EXPECT_NE(said.find("Usage: varnelle-capture -o FILE"), std::string::npos);
}

} // namespace
