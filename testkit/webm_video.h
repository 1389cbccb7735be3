// webm_video.h - a WebM file read as a browser's demuxer reads it (libwebm's
// parser) and its VP9 frames decoded by libvpx: apart from the muxer and the
// coder that wrote it
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

struct WebmBlock {
    long long ticks = 0;         // the cluster's time and the block's offset
    long long clusterTicks = 0;  // the cluster's time
    std::uint64_t clusterAt = 0; // the cluster's offset in the segment
    bool key = false;            // the block's keyframe flag
    std::vector<std::uint8_t> data;
};

struct WebmCue {
    long long ticks = 0;
    std::uint64_t clusterAt = 0; // the cluster's offset in the segment
};

struct WebmFile {
    bool parsed = false; // the whole file, with no error
    std::string docType, codec;
    std::uint64_t tickNs = 0;
    double duration = 0; // ticks
    std::uint64_t defaultDurationNs = 0;
    int width = 0, height = 0;
    int matrix = -1, range = -1;          // the colour's, as tagged; -1 where absent
    int sitingHorz = -1, sitingVert = -1; // its chroma's siting, the same
    std::uint64_t segmentData = 0;        // where the segment's elements begin
    std::vector<WebmBlock> blocks;
    std::vector<std::uint64_t> keyClusters; // where each cluster that begins with a keyframe is
    std::vector<WebmCue> cues;
    bool seekHeadNamesCues = false;
};

WebmFile readWebm(const std::string& path);

// A decoded frame: its three planes packed one after another, each row as
// wide as the plane (Y, Cb, Cr; or G, B, R for RGB).
struct DecodedFrame {
    int width = 0, height = 0, chromaWidth = 0, chromaHeight = 0;
    int profile = -1; // 0 for 4:2:0, 1 for 4:4:4
    bool rgb = false; // VP9's sRGB colour space: the planes are G, B, R
    std::vector<std::uint8_t> planes;
};

// Every block's frame, in order; empty with `error` set where one fails.
std::vector<DecodedFrame> decodeVp9(const WebmFile& file, std::string& error);

// The PSNR of `a` against `b` over all their bytes, in dB; 99 where equal.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t size);

} // namespace testkit
