// webm_video.cpp - a WebM file read by libwebm's parser and decoded by libvpx
#include "testkit/webm_video.h"

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/webm_parser.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace testkit {

namespace {

// Turns a WebM file into a WebmFile, decodes its VP9 blocks into planar frames and measures how
// close two sample buffers are. readWebm gives the parser a Collect, whose callbacks run in file
// order: the segment's start and the current cluster's time and position are kept as they pass,
// since the blocks that follow are worked out from them. decodeVp9 then feeds the collected
// blocks, in the same order, to one libvpx decoder.
class Collect : public webm::Callback {
  public:
    explicit Collect(WebmFile& file) : file(file) {}

    webm::Status OnEbml(const webm::ElementMetadata&, const webm::Ebml& ebml) override {
        file.docType = ebml.doc_type.value();
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnSegmentBegin(const webm::ElementMetadata& m, webm::Action* action) override {
        // The first byte after the segment's header, the origin from which cluster positions are
        // counted below.
        file.segmentData = m.position + m.header_size;
        *action = webm::Action::kRead;
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnSeek(const webm::ElementMetadata&, const webm::Seek& seek) override {
        if (seek.id.value() == webm::Id::kCues) {
            file.seekHeadNamesCues = true;
        }
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override {
        file.tickNs = info.timecode_scale.value();
        file.duration = info.duration.value();
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
        file.codec = t.codec_id.value();
        file.defaultDurationNs = t.default_duration.value();
        const webm::Video& v = t.video.value();
        file.width = int(v.pixel_width.value());
        file.height = int(v.pixel_height.value());
        // Colour fields missing from the file leave the WebmFile's initial values, so a test can
        // tell them from written ones only where those initial values differ.
        if (v.colour.is_present()) {
            const webm::Colour& c = v.colour.value();
            if (c.matrix_coefficients.is_present()) {
                file.matrix = int(c.matrix_coefficients.value());
            }
            if (c.range.is_present()) {
                file.range = int(c.range.value());
            }
            if (c.chroma_siting_x.is_present()) {
                file.sitingHorz = int(c.chroma_siting_x.value());
            }
            if (c.chroma_siting_y.is_present()) {
                file.sitingVert = int(c.chroma_siting_y.value());
            }
        }
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnClusterBegin(const webm::ElementMetadata& m, const webm::Cluster& cluster,
                                webm::Action* action) override {
        clusterTicks = (long long)(cluster.timecode.value());
        clusterAt = m.position;
        firstInCluster = true;
        *action = webm::Action::kRead;
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& b,
                                    webm::Action* action) override {
        WebmBlock block;
        // A block's timecode is relative to its cluster: 33 in a cluster at 1000 gives 1033.
        block.ticks = clusterTicks + b.timecode;
        block.clusterTicks = clusterTicks;
        // From file offset to segment offset, the base that cue positions use too: a cluster at
        // byte 500 with segmentData 52 gives 448.
        block.clusterAt = clusterAt - file.segmentData;
        block.key = b.is_key_frame;
        // Only a cluster's first simple block decides whether it counts as a key cluster; a key
        // frame later in it does not.
        if (firstInCluster && block.key) {
            file.keyClusters.push_back(block.clusterAt);
        }
        firstInCluster = false;
        file.blocks.push_back(std::move(block));
        *action = webm::Action::kRead;
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader,
                         std::uint64_t* remaining) override {
        // The bytes go to the block that OnSimpleBlockBegin pushed last, so that callback must
        // have run first.
        std::vector<std::uint8_t>& data = file.blocks.back().data;
        while (*remaining > 0) {
            const std::size_t at = data.size();
            data.resize(at + std::size_t(*remaining));
            std::uint64_t got = 0;
            const webm::Status s = reader->Read(std::size_t(*remaining), data.data() + at, &got);
            // Drops the room a short read left unused: with 100 bytes wanted and 60 got, the
            // buffer grows by 100, shrinks by 40, and the next turn asks for 40.
            data.resize(at + std::size_t(got));
            *remaining -= got;
            if (!s.ok()) {
                return s;
            }
        }
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnCuePoint(const webm::ElementMetadata&, const webm::CuePoint& p) override {
        for (const auto& where : p.cue_track_positions) {
            // One entry for each track position, all sharing the cue point's time.
            file.cues.push_back(
                {(long long)(p.time.value()), where.value().cluster_position.value()});
        }
        return webm::Status(webm::Status::kOkCompleted);
    }

  private:
    WebmFile& file;
    long long clusterTicks = 0;
    std::uint64_t clusterAt = 0;
    bool firstInCluster = false;
};

} // namespace

WebmFile readWebm(const std::string& path) {
    WebmFile file;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        return file;
    }
    {
        webm::FileReader reader(f); // closes it
        Collect collect(file);
        webm::WebmParser parser;
        // False if parsing stopped early; what was collected until then stays in `file`.
        file.parsed = parser.Feed(&collect, &reader).completed_ok();
    }
    return file;
}

std::vector<DecodedFrame> decodeVp9(const WebmFile& file, std::string& error) {
    std::vector<DecodedFrame> frames;
    vpx_codec_ctx_t codec;
    vpx_codec_dec_cfg_t config{};
    config.threads = 1;
    if (vpx_codec_dec_init(&codec, vpx_codec_vp9_dx(), &config, 0) != VPX_CODEC_OK) {
        error = "no VP9 decoder";
        return {};
    }
    for (const WebmBlock& b : file.blocks) {
        // VP9 frames may be predicted from earlier ones, so every block goes through the same
        // decoder in file order.
        if (vpx_codec_decode(&codec, b.data.data(), unsigned(b.data.size()), nullptr, 0) !=
            VPX_CODEC_OK) {
            error =
                std::string("block at ") + std::to_string(b.ticks) + ": " + vpx_codec_error(&codec);
            // A failed block discards the frames before it too, so the caller never gets a partial
            // video. Leaving by break still reaches vpx_codec_destroy.
            frames.clear();
            break;
        }
        vpx_codec_iter_t iter = nullptr;
        while (vpx_image_t* img = vpx_codec_get_frame(&codec, &iter)) {
            DecodedFrame f;
            f.width = int(img->d_w);
            f.height = int(img->d_h);
            // Halves rounding up where chroma is subsampled: width 5 with shift 1 gives (5 + 1) >>
            // 1 = 3, and with shift 0 it stays 5.
            f.chromaWidth = int((img->d_w + img->x_chroma_shift) >> img->x_chroma_shift);
            f.chromaHeight = int((img->d_h + img->y_chroma_shift) >> img->y_chroma_shift);
            f.rgb = img->cs == VPX_CS_SRGB;
            for (int p = 0; p < 3; ++p) {
                const int w = p ? f.chromaWidth : f.width, h = p ? f.chromaHeight : f.height;
                for (int y = 0; y < h; ++y) {
                    // Rows in the decoder's image may be padded to `stride`; only the `w` visible
                    // samples are copied, so the planes end up packed one after another.
                    const std::uint8_t* row = img->planes[p] + std::size_t(y) * img->stride[p];
                    f.planes.insert(f.planes.end(), row, row + w);
                }
            }
            f.profile = img->fmt == VPX_IMG_FMT_I444 ? 1 : 0;
            frames.push_back(std::move(f));
        }
    }
    vpx_codec_destroy(&codec);
    return frames;
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
    double sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Equal buffers, or a size of 0, would divide by zero below; 99 stands for a perfect match.
    if (sum == 0) {
        return 99;
    }
    // In decibels, for a peak of 255: samples all off by one make `sum` equal `size`, which gives
    // 10 * log10(65025), about 48.1.
    return 10 * std::log10(255.0 * 255.0 * double(size) / sum);
}

} // namespace testkit
