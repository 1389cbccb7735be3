// video_quality.cpp - the PSNR of a WebM video's frames against a Y4M stream
// of the exact frames in the video's own colours, as bench/capture --video
// prints it: read by libwebm's parser and decoded by libvpx
#include "testkit/webm_video.h"
#include "testkit/y4m.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: video_quality VIDEO.webm EXACT.y4m\n");
        return 2;
    }
    const testkit::WebmFile file = testkit::readWebm(argv[1]);
    std::string error;
    const std::vector<testkit::DecodedFrame> frames = testkit::decodeVp9(file, error);
    if (!file.parsed || frames.empty()) {
        std::fprintf(stderr, "video_quality: cannot read %s %s\n", argv[1], error.c_str());
        return 1;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const testkit::Y4m exact = testkit::readY4m(bytes, frames[0].planes.size());
    if (!exact.wellFormed || exact.frames.size() < frames.size()) {
        std::fprintf(stderr, "video_quality: %s has fewer frames, or other sizes\n", argv[2]);
        return 1;
    }
    double least = 99, sum = 0;
    long n = 0;
    for (const testkit::DecodedFrame& f : frames) {
        const std::string& e = exact.frames[std::size_t(n)];
        const double p = testkit::psnr(
            f.planes.data(), reinterpret_cast<const std::uint8_t*>(e.data()), f.planes.size());
        least = std::min(least, p);
        sum += p;
        ++n;
    }
    std::printf("frames %ld least %.3f mean %.3f\n", n, least, sum / double(n));
    return 0;
}
