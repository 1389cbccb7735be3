// vp9_piece.h - a piece of a VP9 video: libvpx's coder set up for it, the
// frames filled into its images and coded, its packets kept
#pragma once

#include "capture/options.h"
#include "capture/webm_file.h"

#include <vpx/vpx_encoder.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capture {

// A piece's coder: its frames, from the position `first` on, coded one after
// another apart from every other piece's, the first a keyframe.
struct Vp9Piece {
    long first = 0; // its first frame's position
    vpx_codec_ctx_t codec{};
    bool opened = false;
    std::vector<Packet> packets;
    vpx_codec_pts_t fed = 0; // frames given to the coder

    Vp9Piece() = default;
    ~Vp9Piece() { close(); }
    Vp9Piece(const Vp9Piece&) = delete;
    Vp9Piece& operator=(const Vp9Piece&) = delete;
    // Sets up the coder of piece `index` of `pieceFrames` frames each: false
    // with `error` set.
    bool start(const Options& options, long index, long pieceFrames, std::string& error);
    // Codes `image`, or with none, drains the coder; keeps the packets and
    // counts the frames coded in `coded`. False with `error` set.
    bool code(vpx_image_t* image, std::atomic<long>& coded, std::string& error);
    // Destroys the coder, and so its memory.
    void close();
};

// The bytes of a frame's planes as the coder takes them.
std::size_t planeBytes(const Options& options);
// An image over `planes` (planeBytes of them), the frame at `pixels` filled
// into it.
vpx_image_t fill(const Options& options, std::uint8_t* planes, const std::uint8_t* pixels);

} // namespace capture
