// webm_file.cpp - a WebM file of one VP9 track, written by libmatroska
#include "capture/webm_file.h"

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

#include <limits>
#include <memory>

namespace capture {

namespace {

using namespace libebml;
using namespace libmatroska;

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

} // namespace

class WebmFile::Matroska {
  public:
    Matroska(const Options& o, OutputFile& out) : options(o), out(out), io(out) {
        total = o.frameCount();
        startFile();
    }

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
    OutputFile& out;
    FileIo io;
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
};

WebmFile::WebmFile(const Options& options, OutputFile& out)
    : matroska(std::make_unique<Matroska>(options, out)) {}

WebmFile::~WebmFile() = default;

void WebmFile::add(const Packet& packet) {
    matroska->add(packet);
}

bool WebmFile::finish() {
    return matroska->finishFile();
}

bool WebmFile::failed() const {
    return matroska->io.failed || matroska->out.failed();
}

} // namespace capture
