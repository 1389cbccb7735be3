// plan_test.cpp - how a capture uses the machine: the plan for each format on
// 1 to 64 processors, with a limit on its address space or none
#include "capture/order.h"
#include "capture/plan.h"
#include "testkit/named_case.h"
#include "testkit/processors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr unsigned long long MB = 1ULL << 20;

using testkit::firstProcessors;

capture::Options optionsFor(capture::Format format, long frames, int width, int height = 0) {
    capture::Options o;
    o.format = format;
    o.from = 0;
    o.to = frames - 1;
    o.width = width;
    o.height = height > 0 ? height : width;
    return o;
}

using capture::Format;

struct PlanCase : testkit::NamedCase {
    Format format;
    long frames;
    int side; // the width, and the height unless `height` is given
    int processors;
    unsigned long long room; // capture::NO_LIMIT for none
    // What the plan should be: the processors the drawing keeps, the encoder
    // threads, the contexts, llvmpipe's threads a context, and whether it is lean.
    int drawing, encoders, contexts, renderers;
    bool lean;
    int height = 0;
    int threads = capture::NO_THREAD_LIMIT; // more that may be started
    bool seen = true;                       // the threads can be counted (/proc)
};

constexpr unsigned long long NONE = capture::NO_LIMIT;

// The shares: a still keeps every processor for the drawing; from four
// processors on, the stream's drawing keeps two thirds (rounded), the GIF's
// half, the sequence's a third and the video's a quarter, and from eight on
// the GIF's two thirds, the sequence's half and the video's a sixth; the
// encoders have the rest, at most 16.
// Two contexts where there are frames to alternate, two processors or more
// for the drawing, frames of 4096x4096 at most, and, for the sequence, a
// split; one in a lean plan, which also has one encoder, four renderers at
// most and two buffers.
const PlanCase PLAN_CASES[] = {
    {"still_1", Format::Png, 1, 640, 1, NONE, 1, 1, 1, 1, false},
    {"still_15", Format::Png, 1, 640, 15, NONE, 15, 15, 1, 15, false},
    {"still_64", Format::Png, 1, 640, 64, NONE, 64, 16, 1, 64, false},
    {"gif_1", Format::Gif, 1041, 640, 1, NONE, 1, 1, 1, 1, false},
    {"gif_2_shares_all", Format::Gif, 1041, 640, 2, NONE, 2, 2, 2, 2, false},
    {"gif_3_shares_all", Format::Gif, 1041, 640, 3, NONE, 3, 3, 2, 3, false},
    {"gif_4", Format::Gif, 1041, 640, 4, NONE, 2, 2, 2, 4, false},
    {"gif_7_half_rounds_up", Format::Gif, 1041, 640, 7, NONE, 4, 3, 2, 7, false},
    {"gif_8_two_thirds", Format::Gif, 1041, 640, 8, NONE, 5, 3, 2, 8, false},
    {"gif_15_two_thirds", Format::Gif, 1041, 640, 15, NONE, 10, 5, 2, 15, false},
    {"gif_64_at_most_16_encoders", Format::Gif, 1041, 640, 64, NONE, 43, 16, 2, 64, false},
    {"gif_one_frame", Format::Gif, 1, 640, 15, NONE, 10, 5, 1, 15, false},
    {"gif_4096_two_contexts", Format::Gif, 3, 4096, 15, NONE, 10, 5, 2, 15, false},
    {"gif_4097_one_context", Format::Gif, 3, 4097, 15, NONE, 10, 5, 1, 15, false},
    {"gif_8192_one_context", Format::Gif, 3, 8192, 15, NONE, 10, 5, 1, 15, false},
    // The rule counts pixels: as many as 4096x4096 in any shape draw on two.
    {"gif_8192x1024_two_contexts", Format::Gif, 3, 8192, 15, NONE, 10, 5, 2, 15, false, 1024},
    {"gif_1024x16384_two_contexts", Format::Gif, 3, 1024, 15, NONE, 10, 5, 2, 15, false, 16384},
    {"gif_16384x1025_one_context", Format::Gif, 3, 16384, 15, NONE, 10, 5, 1, 15, false, 1025},
    {"y4m_3_shares_all", Format::Y4m, 1041, 640, 3, NONE, 3, 3, 2, 3, false},
    {"y4m_4", Format::Y4m, 1041, 640, 4, NONE, 3, 1, 2, 4, false},
    {"y4m_16", Format::Y4m, 1041, 640, 16, NONE, 11, 5, 2, 16, false},
    {"sequence_2_unsplit_one_context", Format::PngSequence, 1041, 640, 2, NONE, 2, 2, 1, 2, false},
    {"sequence_3_unsplit_one_context", Format::PngSequence, 1041, 640, 3, NONE, 3, 3, 1, 3, false},
    {"sequence_4_one_drawing", Format::PngSequence, 1041, 640, 4, NONE, 1, 3, 1, 4, false},
    {"sequence_7", Format::PngSequence, 1041, 640, 7, NONE, 2, 5, 2, 7, false},
    {"sequence_8_half", Format::PngSequence, 1041, 640, 8, NONE, 4, 4, 2, 8, false},
    {"sequence_64", Format::PngSequence, 1041, 640, 64, NONE, 32, 16, 2, 64, false},
    // The video's quarter below eight and sixth from eight: 6 / 4 = 1.5 rounds
    // to 2 (a sixth would be 1), 7 / 4 = 1.75 to 2 (a sixth 1.17, 1), 8 / 6 =
    // 1.33 to 1 (a quarter 2), 15 / 6 = 2.5 to 3 (a quarter 3.75, 4), 64 / 6 =
    // 10.7 to 11 (a quarter 16).
    {"webm_3_shares_all", Format::Webm, 1041, 640, 3, NONE, 3, 3, 2, 3, false},
    {"webm_4_a_quarter_one_context", Format::Webm, 1041, 640, 4, NONE, 1, 3, 1, 4, false},
    {"webm_6_a_quarter_rounds_up", Format::Webm, 1041, 640, 6, NONE, 2, 4, 2, 6, false},
    {"webm_7_a_quarter", Format::Webm, 1041, 640, 7, NONE, 2, 5, 2, 7, false},
    {"webm_8_a_sixth_one_context", Format::Webm, 1041, 640, 8, NONE, 1, 7, 1, 8, false},
    {"webm_15_a_sixth_rounds_up", Format::Webm, 1041, 640, 15, NONE, 3, 12, 2, 15, false},
    {"webm_64_at_most_16_encoders", Format::Webm, 1041, 640, 64, NONE, 11, 16, 2, 64, false},
    // Under a limit that leaves room for the whole plan, it stays whole.
    {"gif_15_room_enough", Format::Gif, 1041, 640, 15, 8192 * MB, 10, 5, 2, 15, false},
    {"sequence_64_room_enough", Format::PngSequence, 1041, 640, 64, 8192 * MB, 32, 16, 2, 64,
     false},
    // ulimit -v 1200000: a 4096x4096 GIF on 2 or 6 processors, lean.
    {"gif_4096_2_lean", Format::Gif, 3, 4096, 2, 1100 * MB, 2, 1, 1, 2, true},
    {"gif_4096_6_lean", Format::Gif, 3, 4096, 6, 1100 * MB, 3, 1, 1, 4, true},
    {"y4m_2048_64_lean", Format::Y4m, 1041, 2048, 64, 600 * MB, 43, 1, 1, 4, true},
    {"still_8192_64_lean", Format::Png, 1, 8192, 64, 600 * MB, 64, 1, 1, 4, true},
    // Under a limit on processes, llvmpipe has half the threads there are,
    // at most its own count, or none where that is fewer than two; nothing
    // else changes. A GIF on 15 processors would start 2 drawers, 5
    // encoders, 15 renderers, 15 compute threads and a cache's: 38.
    {"gif_15_no_threads", Format::Gif, 1041, 640, 15, NONE, 10, 5, 2, 0, false, 0, 0},
    {"gif_15_three_threads", Format::Gif, 1041, 640, 15, NONE, 10, 5, 2, 0, false, 0, 3},
    {"gif_15_four_threads", Format::Gif, 1041, 640, 15, NONE, 10, 5, 2, 2, false, 0, 4},
    {"gif_15_twenty_threads", Format::Gif, 1041, 640, 15, NONE, 10, 5, 2, 10, false, 0, 20},
    {"gif_15_threads_but_one", Format::Gif, 1041, 640, 15, NONE, 10, 5, 2, 15, false, 0, 37},
    {"gif_15_threads_enough", Format::Gif, 1041, 640, 15, NONE, 10, 5, 2, 15, false, 0, 38},
    {"still_1_one_thread", Format::Png, 1, 640, 1, NONE, 1, 1, 1, 0, false, 0, 1},
    // Both limits: the lean plan's four renderers at most, fewer threads first.
    {"gif_4096_6_lean_six_threads", Format::Gif, 3, 4096, 6, 1100 * MB, 3, 1, 1, 3, true, 0, 6},
    // Where the threads cannot be counted, llvmpipe has none; nothing else changes.
    {"gif_15_unseen", Format::Gif, 1041, 640, 15, NONE, 10, 5, 2, 0, false, 0,
     capture::NO_THREAD_LIMIT, false},
    {"still_15_unseen", Format::Png, 1, 640, 15, NONE, 15, 15, 1, 0, false, 0,
     capture::NO_THREAD_LIMIT, false},
    {"gif_4096_6_lean_unseen", Format::Gif, 3, 4096, 6, 1100 * MB, 3, 1, 1, 0, true, 0,
     capture::NO_THREAD_LIMIT, false},
};

class Planning : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Planning, SharesTheProcessorsAndFitsTheRoom) {
    const PlanCase& c = GetParam();
    const capture::Plan p =
        capture::plan(optionsFor(c.format, c.frames, c.side, c.height),
                      {firstProcessors(c.processors), c.processors, c.room, c.threads, c.seen});
    EXPECT_EQ(CPU_COUNT(&p.drawing), c.drawing);
    EXPECT_EQ(p.encoding.threads, c.encoders);
    EXPECT_EQ(p.contexts, c.contexts);
    EXPECT_EQ(p.renderers, c.renderers);
    EXPECT_EQ(p.lean, c.lean);
    EXPECT_EQ(p.buffers, c.lean ? 2 : 3);
    // The encoders keep to the processors the drawing leaves, where it leaves any.
    cpu_set_t both;
    CPU_AND(&both, &p.drawing, &p.encoding.processors);
    const bool split = CPU_COUNT(&p.drawing) < c.processors;
    EXPECT_EQ(CPU_COUNT(&both), split ? 0 : c.processors);
    EXPECT_EQ(CPU_COUNT(&p.encoding.processors), split ? c.processors - c.drawing : c.processors);
    if (c.room == NONE) {
        EXPECT_EQ(p.need.addressSpace, 0u);
    } else if (!c.lean) {
        EXPECT_GT(p.need.addressSpace, 300 * MB);
        EXPECT_LE(p.need.addressSpace, c.room);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Planning, ::testing::ValuesIn(PLAN_CASES), testkit::caseName);

// A video is coded in pieces of an eighth of its frames, but 30 at least and
// 120 at most, as even as whole frames make them, whatever the machine; as
// many at once as there are encoders (a video's drawing keeps a quarter of 4
// to 7 processors and a sixth from 8), one a lean plan.
struct PiecesCase : testkit::NamedCase {
    long frames;
    int processors;
    long length;
    int atOnce;
    unsigned long long room = NONE;
};

class VideoPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(VideoPieces, FromTheFramesAndTheEncoders) {
    const PiecesCase& c = GetParam();
    const capture::Plan p = capture::plan(optionsFor(Format::Webm, c.frames, 640),
                                          {firstProcessors(c.processors), c.processors, c.room});
    EXPECT_EQ(p.encoding.pieces.frames, c.length);
    EXPECT_EQ(p.encoding.pieces.atOnce, c.atOnce);
}

// The length by hand: the eighth, rounded up and kept to 30 to 120; the
// pieces of that length it takes, rounded up; the frames over those pieces,
// rounded up.
const PiecesCase PIECES_CASES[] = {
    {"whole_on_1", 1041, 1, 116, 1}, // an eighth, 131, is 120 at most: 9 pieces of 115.7, 116
    {"whole_on_2", 1041, 2, 116, 2},
    {"whole_on_4", 1041, 4, 116, 3},
    {"whole_on_6", 1041, 6, 116, 4}, // the encoders of Planning's video cases
    {"whole_on_7", 1041, 7, 116, 5},
    {"whole_on_8", 1041, 8, 116, 7},
    {"whole_on_15", 1041, 15, 116, 9},
    {"whole_on_64", 1041, 64, 116, 9},
    {"one_frame", 1, 15, 1, 1},
    {"shortest_piece", 30, 15, 30, 1},
    {"one_more_makes_two", 31, 15, 16, 2},
    {"an_eighth", 400, 15, 50, 8},
    {"eight_longest", 960, 15, 120, 8},
    {"one_more_makes_nine", 961, 15, 107, 9},
    // An eighth that is not whole rounds up: 361 / 8 = 45.1 is 46, and 8
    // pieces of 45.1, 46 (rounded down, 45 would make 9 of 40.1, 41);
    // 241 / 8 = 30.1 is 31, 8 of 31 (30: 9 of 27); 953 / 8 = 119.1 is 120,
    // 8 of 120 (119: 9 of 106).
    {"eighth_rounds_up", 361, 15, 46, 8},
    {"eighth_over_30_rounds_up", 241, 15, 31, 8},
    {"eighth_under_120_rounds_up", 953, 15, 120, 8},
    {"long_run", 100000, 64, 120, 16},
    // Fewer at once where they would not fit: at 640x640 on 15, three need
    // 804 MB of address space, four 879, two 730 and the lean plan 435.
    {"fewer_to_fit", 1041, 15, 116, 3, 850 * MB},
    {"lean", 1041, 15, 116, 1, 600 * MB},
};

INSTANTIATE_TEST_SUITE_P(Cases, VideoPieces, ::testing::ValuesIn(PIECES_CASES), testkit::caseName);

// Each kind of limit on memory is planned for: the address space (ulimit
// -v), the data (ulimit -d) and resident memory (a memory cgroup's limit, or
// the machine's own). Where the whole plan does not fit the room, a video
// takes fewer pieces at once, and then the plan is lean; the need of each
// kind that has a limit fits it, and is 0 where none. The figures, from the
// needs' rule in plan.cpp: a GIF at 4096x4096 on 6 processors needs 1,920 MB
// of data whole and 891 lean, 1,840 MB resident whole and 857 lean. A 4:2:0
// VP9 coder at 1920x1080 holds 182 MB (24 MB and 80 bytes a pixel), one for
// each piece at once: resident, 2,216 MB with all nine, 1,554 with six,
// 1,334 with five, 675 with two and 362 lean. A 4:4:4 one at 640x640 holds
// 68 MB (24 MB and 112 bytes a pixel): 892 MB resident with nine, 560 with
// five and 478 with four.
struct RoomCase : testkit::NamedCase {
    Format format;
    int width, height;
    int processors;
    unsigned long long data, memory; // the rooms, NONE for no limit
    bool lean;
    int atOnce = 0; // a video's pieces at once
    bool lossless = false;
};

class PlanningForRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(PlanningForRoom, LeanOrFewerPiecesWhereTheWholeDoesNotFit) {
    const RoomCase& c = GetParam();
    capture::Options options =
        optionsFor(c.format, c.format == Format::Webm ? 1041 : 3, c.width, c.height);
    options.lossless = c.lossless;
    capture::Machine machine{firstProcessors(c.processors), c.processors};
    machine.dataRoom = c.data;
    machine.memoryRoom = c.memory;
    const capture::Plan p = capture::plan(options, machine);
    EXPECT_EQ(p.lean, c.lean);
    EXPECT_EQ(p.contexts, c.lean ? 1 : 2);
    if (c.format == Format::Webm) {
        EXPECT_EQ(p.encoding.pieces.atOnce, c.atOnce);
    }
    EXPECT_EQ(p.need.addressSpace, 0u);
    EXPECT_EQ(p.need.data == 0, c.data == NONE);
    EXPECT_EQ(p.need.memory == 0, c.memory == NONE);
    EXPECT_LE(p.need.data, c.data);
    EXPECT_LE(p.need.memory, c.memory);
    // What the GL itself needs, before the frames, is less.
    EXPECT_LT(p.needBeforeFrames.data, std::max(p.need.data, 1ULL));
    EXPECT_LT(p.needBeforeFrames.memory, std::max(p.need.memory, 1ULL));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanningForRoom,
    ::testing::Values(
        RoomCase{"gif_data_room_enough", Format::Gif, 4096, 4096, 6, 2048 * MB, NONE, false},
        RoomCase{"gif_data_lean", Format::Gif, 4096, 4096, 6, 1000 * MB, NONE, true},
        RoomCase{"gif_memory_room_enough", Format::Gif, 4096, 4096, 6, NONE, 2048 * MB, false},
        RoomCase{"gif_memory_lean", Format::Gif, 4096, 4096, 6, NONE, 1000 * MB, true},
        // Both: the tighter binds.
        RoomCase{"gif_data_binds", Format::Gif, 4096, 4096, 6, 1000 * MB, 8192 * MB, true},
        RoomCase{"gif_memory_binds", Format::Gif, 4096, 4096, 6, 8192 * MB, 1000 * MB, true},
        RoomCase{"video_1080p_in_3_gb", Format::Webm, 1920, 1080, 15, NONE, 3072 * MB, false, 9},
        // The writer holds no frame of its own: with two an encoder thread
        // and two more, as the GIF's jobs are, all nine would need 2,524 MB.
        RoomCase{"video_1080p_in_2_3_gb", Format::Webm, 1920, 1080, 15, NONE, 2300 * MB, false, 9},
        RoomCase{"video_1080p_in_1_5_gb", Format::Webm, 1920, 1080, 15, NONE, 1536 * MB, false, 5},
        RoomCase{"video_1080p_in_512_mb", Format::Webm, 1920, 1080, 15, NONE, 512 * MB, true, 1},
        RoomCase{"lossless_640_in_1_5_gb", Format::Webm, 640, 640, 15, NONE, 1536 * MB, false, 9,
                 true},
        RoomCase{"lossless_640_in_512_mb", Format::Webm, 640, 640, 15, NONE, 512 * MB, false, 4,
                 true}),
    testkit::caseName);

// The drawing's order: every frame once; each piece's frames in order; no
// more than `together` pieces begun and not done at any time; a frame of
// each in turn. Without pieces, in order.
struct OrderCase : testkit::NamedCase {
    long total, length;
    int together;
};

class DrawingOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DrawingOrder, EveryFrameOnceEachPieceInOrder) {
    const OrderCase& c = GetParam();
    capture::FrameOrder order(c.total, c.length, c.together);
    const long length = c.length > 0 ? c.length : std::max(c.total, 1L);
    const long pieces = (c.total + length - 1) / length;
    std::vector<long> upcoming(std::size_t(pieces), 0); // each piece's next frame, from its start
    std::vector<long> seen;
    long position = 0;
    while (order.next(position)) {
        ASSERT_GE(position, 0);
        ASSERT_LT(position, c.total);
        const long piece = position / length;
        ASSERT_EQ(position, piece * length + upcoming[std::size_t(piece)]) << "out of order";
        ++upcoming[std::size_t(piece)];
        long open = 0;
        for (long q = 0; q < pieces; ++q) {
            const long size = std::min(length, c.total - q * length);
            open += upcoming[std::size_t(q)] > 0 && upcoming[std::size_t(q)] < size;
        }
        ASSERT_LE(open, c.length > 0 ? c.together : 1);
        seen.push_back(position);
        ASSERT_LE(long(seen.size()), c.total);
    }
    ASSERT_EQ(long(seen.size()), c.total);
    // A frame of each in turn: the first round is each piece's first frame.
    const long first = std::min<long>(c.length > 0 ? c.together : 1, pieces);
    for (long q = 0; q < first; ++q) {
        EXPECT_EQ(seen[std::size_t(q)], q * length);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DrawingOrder,
                         ::testing::Values(OrderCase{"in_order", 10, 0, 4},
                                           OrderCase{"none", 0, 5, 3},
                                           OrderCase{"one_piece", 7, 10, 3},
                                           OrderCase{"one_at_a_time", 25, 5, 1},
                                           OrderCase{"even_pieces", 30, 10, 3},
                                           OrderCase{"short_last_piece", 1041, 116, 9},
                                           OrderCase{"fewer_at_once", 1041, 116, 4},
                                           OrderCase{"more_at_once_than_pieces", 50, 20, 8},
                                           OrderCase{"pieces_of_one", 9, 1, 4}),
                         testkit::caseName);

// What to look for before planning is what the plan starts with no limit:
// where exactly that many threads may be started, nothing is cut; with one
// fewer, llvmpipe has at most half of them.
TEST(Planning, ThreadsWantedAreThoseThePlanStarts) {
    for (const int processors : {1, 2, 4, 15, 64}) {
        for (const Format format : {Format::Png, Format::Gif, Format::Y4m, Format::PngSequence}) {
            SCOPED_TRACE(std::to_string(processors) + " processors, format " +
                         std::to_string(int(format)));
            const capture::Options options = optionsFor(format, 1041, 640);
            capture::Machine machine{firstProcessors(processors), processors};
            const capture::Plan free = capture::plan(options, machine);
            const int wanted = capture::threadsWanted(options, machine);
            EXPECT_GT(wanted, 2 * free.renderers);
            machine.threads = wanted;
            EXPECT_EQ(capture::plan(options, machine).renderers, free.renderers);
            machine.threads = wanted - 1;
            EXPECT_LE(capture::plan(options, machine).renderers, (wanted - 1) / 2);
        }
    }
}

// A lean plan's need is a constant and so much a pixel, however many the
// processors: the same on 8 and on 64 (and no more on 2, where llvmpipe has
// fewer than its four threads), and a straight line in the pixels
// (from 1024x1024 to 2048x2048 is 3 times as many more pixels as 1024x1024,
// from there to 3072x3072 5 times).
TEST(Planning, LeanNeedIsAConstantAndSoMuchAPixel) {
    const auto leanNeed = [](Format format, int side, int processors) {
        const capture::Plan p = capture::plan(optionsFor(format, 100, side),
                                              {firstProcessors(processors), processors, 1});
        EXPECT_TRUE(p.lean);
        return p.need.addressSpace;
    };
    for (const Format format : {Format::Gif, Format::Y4m, Format::PngSequence}) {
        SCOPED_TRACE(int(format));
        EXPECT_EQ(leanNeed(format, 1024, 8), leanNeed(format, 1024, 64));
        EXPECT_EQ(leanNeed(format, 3072, 8), leanNeed(format, 3072, 64));
        EXPECT_LE(leanNeed(format, 3072, 2), leanNeed(format, 3072, 64));
        const unsigned long long n1 = leanNeed(format, 1024, 8), n2 = leanNeed(format, 2048, 8),
                                 n3 = leanNeed(format, 3072, 8);
        EXPECT_GT(n2, n1);
        EXPECT_EQ((n3 - n2) * 3, (n2 - n1) * 5);
    }
}

} // namespace
