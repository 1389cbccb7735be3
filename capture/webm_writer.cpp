// webm_writer.cpp - a VP9 video in a WebM file: libvpx codes it in pieces that
// each begin with a keyframe, several at once, and libmatroska writes the file
#include "capture/capture.h"
#include "capture/frame_writer.h"
#include "capture/order.h"
#include "capture/output_file.h"
#include "capture/process.h"
#include "capture/worker_pool.h"
#include "capture/yuv.h"

#include <sys/stat.h>

#include <ebml/EbmlHead.h>
#include <ebml/EbmlSubHead.h>
#include <ebml/EbmlVoid.h>
#include <ebml/IOCallback.h>
#include <matroska/KaxBlock.h>
#include <matroska/KaxCluster.h>
#include <matroska/KaxClusterData.h>
#include <matroska/KaxCues.h>
#include <matroska/KaxCuesData.h>
#include <matroska/KaxInfo.h>
#include <matroska/KaxInfoData.h>
#include <matroska/KaxSeekHead.h>
#include <matroska/KaxSegment.h>
#include <matroska/KaxSemantic.h>
#include <matroska/KaxTrackEntryData.h>
#include <matroska/KaxTrackVideo.h>
#include <matroska/KaxTracks.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace capture {

namespace {

using namespace libebml;
using namespace libmatroska;

// The coding, measured (docs/PERFORMANCE.md): libvpx's "good" speed 3 at the
// options' constant quality; the default, VIDEO_CRF, keeps every frame of
// the animation above 40 dB at 320x320 (40.06 at the least), 640x640 (43.67)
// and 1920x1080 (46.35).
constexpr int CPU_USED = 3;
// Frames waiting for each piece's coder.
constexpr std::size_t QUEUED = 2;
// WebM's timestamps are milliseconds: nanoseconds a tick.
constexpr std::uint64_t TICK_NS = 1000000;
// A block's time is its cluster's and a signed 16-bit offset in ticks.
constexpr long long MOST_TICKS_IN_CLUSTER = std::numeric_limits<std::int16_t>::max();
// Room before the segment's first element for its seek head, written last.
constexpr int SEEK_HEAD_ROOM = 96;
// The segment's size, written last: an 8-byte length.
constexpr int SEGMENT_SIZE_BYTES = 8;

// The frame at `position` starts at position / fps, in whole ticks rounded
// down, so never after its own time: seeked to its exact time, Chromium and
// Firefox show the frame before one that starts after it (measured in
// docs/PERFORMANCE.md). In integers from the position, so exact and never
// drifting: a position, den and 1000 multiply to at most 10^13.
long long ticksAt(long position, const Options& o) {
    return static_cast<long long>(position) * o.fpsDen * 1000 / o.fpsNum;
}

// The VP9 tile columns of a frame `width` pixels wide, as a power of two: as
// many as fit, each at least 256 pixels wide, up to 64 (libvpx's rule). Part
// of the bitstream, so fixed by the size.
int tileColumnsLog2(int width) {
    int log2 = 0;
    while (log2 < 6 && (width >> (log2 + 1)) >= 256) {
        ++log2;
    }
    return log2;
}

// A coded frame: its position in the video, and whether it is a keyframe.
struct Packet {
    long position = 0;
    bool key = false;
    std::vector<std::uint8_t> data;
};

// libebml's output, on the capture's file: appended where the position is
// at its end, written over where a header is finished afterwards.
class FileIo : public IOCallback {
  public:
    explicit FileIo(OutputFile& out) : out(out) {}
    uint32 read(void*, size_t) override { return 0; }
    void setFilePointer(int64 offset, seek_mode mode) override {
        const unsigned long long end = out.size();
        const long long base = mode == seek_beginning ? 0
                               : mode == seek_current ? (long long)(at)
                                                      : (long long)(end);
        at = (unsigned long long)(base + offset);
    }
    size_t write(const void* data, size_t size) override {
        const bool ok = at == out.size() ? out.write(data, size) : out.rewrite(at, data, size);
        failed = failed || !ok;
        at += size;
        return size;
    }
    uint64 getFilePointer() override { return at; }
    void close() override {}

    bool failed = false;

  private:
    OutputFile& out;
    unsigned long long at = 0;
};

// A piece's coder. Its frames are coded in order, one task at a time on the
// workers, from a short queue that the writer fills.
struct Piece {
    long first = 0, end = 0; // its positions
    vpx_codec_ctx_t codec{};
    bool opened = false;
    std::vector<Packet> packets;
    vpx_codec_pts_t fed = 0; // frames given to the coder

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<vpx_image_t*> queued;
    std::vector<vpx_image_t*> spare;
    bool running = false; // a task is coding its queue
    bool given = false;   // its last frame is queued
    bool done = false;    // coded to its end, or failed
    std::string error;
    bool memoryShort = false; // failed for want of memory: said as any shortage is

    ~Piece() {
        if (opened) {
            vpx_codec_destroy(&codec);
        }
        for (vpx_image_t* i : queued) {
            vpx_img_free(i);
        }
        for (vpx_image_t* i : spare) {
            vpx_img_free(i);
        }
    }
};

std::string vpxProblem(vpx_codec_ctx_t& codec, const char* what) {
    const char* detail = vpx_codec_error_detail(&codec);
    return std::string(what) + ": " + vpx_codec_error(&codec) +
           (detail ? std::string(" (") + detail + ")" : "");
}

// The writer's own threads: one for each piece taken at once, as no more
// are coded at once.
Workers perPiece(Workers encoding) {
    encoding.threads = std::clamp(encoding.pieces.atOnce, 1, std::max(encoding.threads, 1));
    return encoding;
}

class WebmWriter : public FrameWriter {
  public:
    WebmWriter(const Options& o, const Workers& encoding, const FileWatch& watch,
               std::string& error)
        : options(o), pieces(encoding.pieces), out(watch), io(out), pool(perPiece(encoding)) {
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
        total = o.frameCount();
        if (pieces.frames <= 0) {
            pieces.frames = total;
        }
        startFile();
    }

    ~WebmWriter() override {
        abandoned = true; // the tasks still queued code nothing more
    }

    bool ok() const { return opened; }

    bool frame(long step, const std::uint8_t* pixels, std::string& error) override {
        const long position = (step - options.from) / options.every;
        const long index = position / pieces.frames;
        auto found = open.find(index);
        if (found == open.end()) {
            if (!awaitCoderEnded(error)) {
                return false;
            }
            found = open.emplace(index, std::make_shared<Piece>()).first;
            if (!startPiece(*found->second, index, error)) {
                return false;
            }
        }
        const std::shared_ptr<Piece> piece = found->second;
        vpx_image_t* image = nullptr;
        {
            std::unique_lock<std::mutex> lock(piece->mutex);
            while (piece->queued.size() >= QUEUED && !piece->done) {
                if (interrupted()) {
                    return false;
                }
                piece->changed.wait_for(lock, INTERRUPT_POLL);
            }
            if (failed(*piece, error)) {
                return false;
            }
            if (!piece->spare.empty()) {
                image = piece->spare.back();
                piece->spare.pop_back();
            }
        }
        if (!image && !(image = newImage())) {
            throw std::bad_alloc();
        }
        fill(image, pixels);
        {
            std::lock_guard<std::mutex> lock(piece->mutex);
            piece->queued.push_back(image);
            piece->given = position + 1 == piece->end;
        }
        run(piece);
        return writeDone(false, error);
    }

    bool finish(std::string& error) override {
        if (!writeDone(true, error)) {
            return false;
        }
        if (!finishFile()) {
            error = out.writeError();
            return false;
        }
        return out.commit(error);
    }

    unsigned long long bytes() const override { return out.size(); }
    long framesDone() const override { return coded; }

  private:
    // The EBML header, and the segment's head up to its first cluster: the
    // seek head's room, the information (its duration is known from the
    // start) and the one track.
    void startFile() {
        EbmlHead head;
        GetChild<EDocType>(head).SetValue("webm");
        GetChild<EDocTypeVersion>(head).SetValue(4);
        GetChild<EDocTypeReadVersion>(head).SetValue(2);
        head.Render(io, true);

        segment.WriteHead(io, SEGMENT_SIZE_BYTES);
        segmentData = io.getFilePointer();
        seekRoom.SetSize(SEEK_HEAD_ROOM);
        seekRoom.Render(io);

        KaxInfo& info = GetChild<KaxInfo>(segment);
        GetChild<KaxTimecodeScale>(info).SetValue(TICK_NS);
        // The frames' time exactly, in ticks as a float: the last frame's
        // start and DefaultDuration end within a tick of it.
        const long double duration =
            static_cast<long double>(total) * options.fpsDen * 1000.0L / options.fpsNum;
        KaxDuration& length = GetChild<KaxDuration>(info);
        length.SetPrecision(EbmlFloat::FLOAT_64);
        length.SetValue(double(duration));
        GetChild<KaxMuxingApp>(info).SetValueUTF8("libmatroska");
        GetChild<KaxWritingApp>(info).SetValueUTF8("varnelle-capture");
        info.Render(io);
        seekHead.IndexThis(info, segment);

        KaxTracks& tracks = GetChild<KaxTracks>(segment);
        track = &GetChild<KaxTrackEntry>(tracks);
        track->SetGlobalTimecodeScale(TICK_NS);
        GetChild<KaxTrackNumber>(*track).SetValue(1);
        GetChild<KaxTrackUID>(*track).SetValue(1);
        GetChild<KaxTrackType>(*track).SetValue(track_video);
        GetChild<KaxCodecID>(*track).SetValue("V_VP9");
        GetChild<KaxTrackFlagLacing>(*track).SetValue(0);
        const long double frameNs =
            static_cast<long double>(options.fpsDen) * 1e9L / options.fpsNum;
        GetChild<KaxTrackDefaultDuration>(*track).SetValue(std::uint64_t(frameNs + 0.5L));
        KaxTrackVideo& video = GetChild<KaxTrackVideo>(*track);
        GetChild<KaxVideoPixelWidth>(video).SetValue(std::uint64_t(options.width));
        GetChild<KaxVideoPixelHeight>(video).SetValue(std::uint64_t(options.height));
        // The colours as the planes hold them; players that read only the
        // bitstream find the same there.
        KaxVideoColour& colour = GetChild<KaxVideoColour>(video);
        if (options.lossless) {
            GetChild<KaxVideoColourMatrix>(colour).SetValue(0); // identity: RGB
            GetChild<KaxVideoColourRange>(colour).SetValue(2);  // full
        } else {
            GetChild<KaxVideoColourMatrix>(colour).SetValue(6);  // BT.601
            GetChild<KaxVideoColourRange>(colour).SetValue(1);   // studio
            GetChild<KaxVideoChromaSitHorz>(colour).SetValue(2); // centred
            GetChild<KaxVideoChromaSitVert>(colour).SetValue(2);
        }
        tracks.Render(io);
        seekHead.IndexThis(tracks, segment);
    }

    // The cues, then the seek head in its room and the segment's size.
    bool finishFile() {
        closeCluster();
        if (cues.ListSize() > 0) {
            cues.Render(io);
            seekHead.IndexThis(cues, segment);
        }
        seekRoom.ReplaceWith(seekHead, io, true);
        const std::uint64_t end = io.getFilePointer();
        if (segment.ForceSize(end - segmentData)) {
            segment.OverwriteHead(io, true);
        }
        return !io.failed && !out.failed();
    }

    bool startPiece(Piece& piece, long index, std::string& error) {
        piece.first = index * pieces.frames;
        piece.end = std::min(total, piece.first + pieces.frames);
        vpx_codec_iface_t* vp9 = vpx_codec_vp9_cx();
        vpx_codec_enc_cfg_t config;
        if (vpx_codec_enc_config_default(vp9, &config, 0) != VPX_CODEC_OK) {
            error = "libvpx has no VP9 encoder";
            return false;
        }
        config.g_w = unsigned(options.width);
        config.g_h = unsigned(options.height);
        config.g_timebase = {int(options.fpsDen), int(options.fpsNum)};
        config.g_threads = 1; // the pieces are the coding's threads
        config.g_profile = options.lossless ? 1 : 0;
        config.g_pass = VPX_RC_ONE_PASS;
        config.rc_end_usage = VPX_Q;
        // libvpx holds the level within these, and takes none beyond them:
        // the whole range, so that every level the options take is coded.
        config.rc_min_quantizer = 0;
        config.rc_max_quantizer = unsigned(MOST_CRF);
        // One keyframe, the piece's first frame: libvpx would add one every
        // kf_max_dist frames (128 unless told) even so.
        config.kf_mode = VPX_KF_DISABLED;
        config.kf_min_dist = 0;
        config.kf_max_dist = unsigned(pieces.frames);
        // No lookahead: at one pass and constant quality libvpx makes no
        // alternate reference frame, so the frames it would hold (25 unless
        // told, each a frame and its borders) change no byte, and cost a
        // third of the coder's memory.
        config.g_lag_in_frames = 0;
        if (vpx_codec_enc_init(&piece.codec, vp9, &config, 0) != VPX_CODEC_OK) {
            error = vpxProblem(piece.codec, "cannot start the VP9 encoder");
            return false;
        }
        piece.opened = true;
        // Row-based threading is left off: its bytes change with the threads.
        const bool set =
            vpx_codec_control(&piece.codec, VP8E_SET_CPUUSED, CPU_USED) == VPX_CODEC_OK &&
            vpx_codec_control(&piece.codec, VP8E_SET_CQ_LEVEL, unsigned(options.crf)) ==
                VPX_CODEC_OK &&
            vpx_codec_control(&piece.codec, VP9E_SET_TILE_COLUMNS,
                              tileColumnsLog2(options.width)) == VPX_CODEC_OK &&
            vpx_codec_control(&piece.codec, VP9E_SET_ROW_MT, 0u) == VPX_CODEC_OK &&
            vpx_codec_control(&piece.codec, VP9E_SET_LOSSLESS, options.lossless ? 1u : 0u) ==
                VPX_CODEC_OK &&
            vpx_codec_control(&piece.codec, VP9E_SET_COLOR_SPACE,
                              int(options.lossless ? VPX_CS_SRGB : VPX_CS_BT_601)) ==
                VPX_CODEC_OK &&
            vpx_codec_control(&piece.codec, VP9E_SET_COLOR_RANGE,
                              int(options.lossless ? VPX_CR_FULL_RANGE : VPX_CR_STUDIO_RANGE)) ==
                VPX_CODEC_OK;
        if (!set) {
            error = vpxProblem(piece.codec, "cannot set up the VP9 encoder");
            return false;
        }
        return true;
    }

    vpx_image_t* newImage() const {
        return vpx_img_alloc(nullptr, options.lossless ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420,
                             unsigned(options.width), unsigned(options.height), 32);
    }

    void fill(vpx_image_t* image, const std::uint8_t* pixels) const {
        if (options.lossless) {
            splitRgb(pixels, options.width, options.height, image->planes[0], image->planes[1],
                     image->planes[2], image->stride[0]);
            return;
        }
        const Layout l = Layout::of(options.width, options.height, true);
        convertRows(pixels, l, 0, l.chromaHeight, image->planes[0], image->stride[0],
                    image->planes[1], image->planes[2], image->stride[1]);
    }

    // Codes the piece's queue on a worker, unless a task is at it already.
    void run(const std::shared_ptr<Piece>& piece) {
        {
            std::lock_guard<std::mutex> lock(piece->mutex);
            if (piece->running || piece->done) {
                return;
            }
            piece->running = true;
        }
        pool.submit([this, piece] { codeQueue(*piece); });
    }

    // On a worker: codes what is queued, and once the last frame is in,
    // the frames the coder still holds.
    void codeQueue(Piece& piece) {
        for (;;) {
            vpx_image_t* image = nullptr;
            bool last = false;
            {
                std::lock_guard<std::mutex> lock(piece.mutex);
                if (piece.queued.empty() || abandoned) {
                    last = piece.given && !abandoned;
                    if (!last) {
                        piece.running = false;
                        piece.changed.notify_all();
                        return;
                    }
                } else {
                    image = piece.queued.front();
                    piece.queued.pop_front();
                }
            }
            std::string error;
            bool ok = false, memoryShort = false;
            try {
                ok = code(piece, image, error);
            } catch (const std::bad_alloc&) {
                memoryShort = true; // no task's future is read: the writer says it
            }
            std::lock_guard<std::mutex> lock(piece.mutex);
            if (image) {
                try {
                    piece.spare.push_back(image);
                } catch (const std::bad_alloc&) {
                    vpx_img_free(image); // not kept, then
                }
            }
            if (!ok || last) {
                piece.error = error;
                piece.memoryShort = memoryShort;
                piece.done = true;
                piece.running = false;
                if (piece.opened) {
                    vpx_codec_destroy(&piece.codec); // its memory, before the file is done
                    piece.opened = false;
                }
                piece.changed.notify_all();
                return;
            }
            piece.changed.notify_all();
        }
    }

    // Codes `image`, or with none, drains the coder; keeps the packets.
    bool code(Piece& piece, vpx_image_t* image, std::string& error) {
        const vpx_codec_pts_t at = image ? piece.fed++ : -1;
        for (bool more = true; more;) {
            if (vpx_codec_encode(&piece.codec, image, at, 1, 0, VPX_DL_GOOD_QUALITY) !=
                VPX_CODEC_OK) {
                error = vpxProblem(piece.codec, "cannot code a VP9 frame");
                return false;
            }
            more = false;
            vpx_codec_iter_t iter = nullptr;
            while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&piece.codec, &iter)) {
                if (p->kind != VPX_CODEC_CX_FRAME_PKT) {
                    continue;
                }
                Packet packet;
                packet.position = piece.first + long(p->data.frame.pts);
                packet.key = (p->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
                const auto* bytes = static_cast<const std::uint8_t*>(p->data.frame.buf);
                packet.data.assign(bytes, bytes + p->data.frame.sz);
                piece.packets.push_back(std::move(packet));
                codedFrames.fetch_add(1);
                more = !image && !abandoned; // a drain goes on while the coder gives frames
            }
        }
        return true;
    }

    // Waits until fewer coders are alive than the pieces taken at once, so
    // that a piece's coder starts only once the one whose place it takes has
    // ended, and no more are held than are fed: false where a piece failed
    // or an interrupt came. Of the pieces taken at once all but the one that
    // now begins were given their last frame or are being fed, so where as
    // many coders are alive, one of them was given its last frame, and ends
    // without more.
    bool awaitCoderEnded(std::string& error) {
        for (;;) {
            int alive = 0;
            std::shared_ptr<Piece> ending;
            for (const auto& [index, piece] : open) {
                std::lock_guard<std::mutex> lock(piece->mutex);
                if (failed(*piece, error)) {
                    return false;
                }
                if (!piece->done) {
                    ++alive;
                    if (piece->given && !ending) {
                        ending = piece;
                    }
                }
            }
            if (alive < pieces.atOnce || !ending) {
                return true;
            }
            if (interrupted()) {
                return false;
            }
            std::unique_lock<std::mutex> lock(ending->mutex);
            if (!ending->done) {
                ending->changed.wait_for(lock, INTERRUPT_POLL);
            }
        }
    }

    // Whether the piece failed, with `error` set to why; under its lock.
    bool failed(const Piece& piece, std::string& error) const {
        if (piece.memoryShort) {
            error = outOfMemory(options);
        } else if (!piece.error.empty()) {
            error = piece.error;
        }
        return piece.memoryShort || !piece.error.empty();
    }

    // Writes the pieces that are done, in order; with `all`, waits for each.
    bool writeDone(bool all, std::string& error) {
        coded = codedFrames.load();
        while (!open.empty()) {
            const std::shared_ptr<Piece> piece = open.begin()->second;
            {
                std::unique_lock<std::mutex> lock(piece->mutex);
                if (all && !piece->given) {
                    error = "the video ended before its last frame";
                    return false;
                }
                while (all && !piece->done) {
                    if (interrupted()) {
                        return false;
                    }
                    piece->changed.wait_for(lock, INTERRUPT_POLL);
                }
                if (!piece->done) {
                    break;
                }
                if (failed(*piece, error)) {
                    return false;
                }
            }
            for (Packet& p : piece->packets) {
                add(p);
            }
            open.erase(open.begin());
            if (io.failed || out.failed()) {
                error = out.writeError();
                return false;
            }
        }
        coded = codedFrames.load();
        return true;
    }

    // Adds a packet to the file: a cluster begins at each keyframe, and
    // where its blocks' offsets would run out.
    void add(const Packet& p) {
        const long long ticks = ticksAt(p.position, options);
        if (!cluster || p.key || ticks - clusterTicks > MOST_TICKS_IN_CLUSTER) {
            closeCluster();
            cluster = std::make_unique<KaxCluster>();
            cluster->SetParent(segment);
            cluster->InitTimecode(std::uint64_t(ticks), TICK_NS);
            GetChild<KaxClusterTimecode>(*cluster).SetValue(std::uint64_t(ticks));
            clusterTicks = ticks;
            clusterKey = p.key;
        }
        auto* block = new KaxSimpleBlock;
        block->SetParent(*cluster);
        auto* data = new DataBuffer(const_cast<binary*>(p.data.data()), uint32(p.data.size()),
                                    nullptr, true);
        block->AddFrame(*track, std::uint64_t(ticks) * TICK_NS, *data, LACING_NONE);
        block->SetKeyframe(p.key);
        cluster->PushElement(*block);
    }

    void closeCluster() {
        if (!cluster) {
            return;
        }
        const std::uint64_t at = io.getFilePointer();
        cluster->EbmlElement::Render(io);
        if (clusterKey) {
            KaxCuePoint& point = AddNewChild<KaxCuePoint>(cues);
            GetChild<KaxCueTime>(point).SetValue(std::uint64_t(clusterTicks));
            KaxCueTrackPositions& where = GetChild<KaxCueTrackPositions>(point);
            GetChild<KaxCueTrack>(where).SetValue(1);
            GetChild<KaxCueClusterPosition>(where).SetValue(segment.GetRelativePosition(at));
        }
        cluster.reset();
    }

    Options options;
    Pieces pieces;
    OutputFile out;
    FileIo io;
    bool opened = false;
    long total = 0;

    KaxSegment segment;
    std::uint64_t segmentData = 0; // where the segment's elements begin
    EbmlVoid seekRoom;
    KaxSeekHead seekHead;
    KaxCues cues;
    KaxTrackEntry* track = nullptr;
    std::unique_ptr<KaxCluster> cluster;
    long long clusterTicks = 0;
    bool clusterKey = false;

    std::map<long, std::shared_ptr<Piece>> open; // by index, not yet written
    std::atomic<long> codedFrames{0};
    long coded = 0;
    std::atomic<bool> abandoned{false};
    WorkerPool pool; // last: joined first, while the pieces are still there
};

} // namespace

std::unique_ptr<FrameWriter> openWebm(const Options& options, const Workers& encoding,
                                      const FileWatch& watch, std::string& error) {
    return openedWriter<WebmWriter>(options, encoding, watch, error);
}

} // namespace capture
