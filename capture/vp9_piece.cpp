// vp9_piece.cpp - a piece of a VP9 video: libvpx's coder set up for it, the
// frames filled into its images and coded, its packets kept
#include "capture/vp9_piece.h"

#include "capture/yuv.h"

#include <vpx/vp8cx.h>

#include <new>
#include <string>

namespace capture {

namespace {

// The coding, measured (docs/PERFORMANCE.md): libvpx's "good" speed 3 at the
// options' constant quality; the default, VIDEO_CRF, keeps every frame of
// the animation above 40 dB at 320x320 (40.06 at the least), 640x640 (43.67)
// and 1920x1080 (46.35).
constexpr int CPU_USED = 3;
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

std::string vpxProblem(vpx_codec_ctx_t& codec, const char* what) {
    const char* detail = vpx_codec_error_detail(&codec);
    return std::string(what) + ": " + vpx_codec_error(&codec) +
           (detail ? std::string(" (") + detail + ")" : "");
}

} // namespace

bool Vp9Piece::start(const Options& options, long index, long pieceFrames, std::string& error) {
    first = index * pieceFrames;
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
    config.kf_max_dist = unsigned(pieceFrames);
    // No lookahead: at one pass and constant quality libvpx makes no
    // alternate reference frame, so the frames it would hold (25 unless
    // told, each a frame and its borders) change no byte, and cost a
    // third of the coder's memory.
    config.g_lag_in_frames = 0;
    if (vpx_codec_enc_init(&codec, vp9, &config, 0) != VPX_CODEC_OK) {
        error = vpxProblem(codec, "cannot start the VP9 encoder");
        return false;
    }
    opened = true;
    // Row-based threading is left off: its bytes change with the threads.
    const bool set =
        vpx_codec_control(&codec, VP8E_SET_CPUUSED, CPU_USED) == VPX_CODEC_OK &&
        vpx_codec_control(&codec, VP8E_SET_CQ_LEVEL, unsigned(options.crf)) == VPX_CODEC_OK &&
        vpx_codec_control(&codec, VP9E_SET_TILE_COLUMNS, tileColumnsLog2(options.width)) ==
            VPX_CODEC_OK &&
        vpx_codec_control(&codec, VP9E_SET_ROW_MT, 0u) == VPX_CODEC_OK &&
        vpx_codec_control(&codec, VP9E_SET_LOSSLESS, options.lossless ? 1u : 0u) == VPX_CODEC_OK &&
        vpx_codec_control(&codec, VP9E_SET_COLOR_SPACE,
                          int(options.lossless ? VPX_CS_SRGB : VPX_CS_BT_601)) == VPX_CODEC_OK &&
        vpx_codec_control(&codec, VP9E_SET_COLOR_RANGE,
                          int(options.lossless ? VPX_CR_FULL_RANGE : VPX_CR_STUDIO_RANGE)) ==
            VPX_CODEC_OK;
    if (!set) {
        error = vpxProblem(codec, "cannot set up the VP9 encoder");
        return false;
    }
    return true;
}

void Vp9Piece::close() {
    if (opened) {
        vpx_codec_destroy(&codec);
        opened = false;
    }
}

bool Vp9Piece::code(vpx_image_t* image, std::atomic<long>& codedFrames, std::string& error) {
    const vpx_codec_pts_t at = image ? fed++ : -1;
    for (bool more = true; more;) {
        if (vpx_codec_encode(&codec, image, at, 1, 0, VPX_DL_GOOD_QUALITY) != VPX_CODEC_OK) {
            error = vpxProblem(codec, "cannot code a VP9 frame");
            return false;
        }
        more = false;
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&codec, &iter)) {
            if (p->kind != VPX_CODEC_CX_FRAME_PKT) {
                continue;
            }
            Packet packet;
            packet.position = first + long(p->data.frame.pts);
            packet.key = (p->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
            const auto* bytes = static_cast<const std::uint8_t*>(p->data.frame.buf);
            packet.data.assign(bytes, bytes + p->data.frame.sz);
            packets.push_back(std::move(packet));
            codedFrames.fetch_add(1);
            more = !image; // a drain goes on while the coder gives frames
        }
    }
    return true;
}

namespace {

// The planes' layout: libvpx's own, rows aligned to 32 bytes.
constexpr unsigned ALIGN = 32;

vpx_img_fmt_t formatOf(const Options& options) {
    return options.lossless ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420;
}

} // namespace

std::size_t planeBytes(const Options& options) {
    // As libvpx lays out an image of its own, which it is asked for once.
    vpx_image_t* image = vpx_img_alloc(nullptr, formatOf(options), unsigned(options.width),
                                       unsigned(options.height), ALIGN);
    if (!image) {
        throw std::bad_alloc();
    }
    const unsigned rows = (image->d_h + image->y_chroma_shift) >> image->y_chroma_shift;
    const std::size_t bytes =
        std::size_t(image->planes[2] + std::size_t(image->stride[2]) * rows - image->img_data);
    vpx_img_free(image);
    return bytes;
}

vpx_image_t fill(const Options& options, std::uint8_t* planes, const std::uint8_t* pixels) {
    // Made at the size rounded up to whole chroma samples, as libvpx lays out
    // an image of its own (at the frame's size, its planes would overlap),
    // then shown at the frame's.
    const unsigned w = unsigned(options.width), h = unsigned(options.height);
    const unsigned odd = options.lossless ? 0 : 1;
    vpx_image_t wrapped;
    vpx_image_t* image = vpx_img_wrap(&wrapped, formatOf(options), (w + odd) & ~odd,
                                      (h + odd) & ~odd, ALIGN, planes);
    vpx_img_set_rect(image, 0, 0, w, h);
    if (options.lossless) {
        splitRgb(pixels, options.width, options.height, image->planes[0], image->planes[1],
                 image->planes[2], image->stride[0]);
        return wrapped;
    }
    const Layout l = Layout::of(options.width, options.height, true);
    convertRows(pixels, l, 0, l.chromaHeight, image->planes[0], image->stride[0], image->planes[1],
                image->planes[2], image->stride[1]);
    return wrapped;
}

} // namespace capture
