// y4m.h - a YUV4MPEG2 stream split into its header and its frames, as the
// tests and the benchmarks read the capture's streams
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testkit {

struct Y4m {
    std::string header;
    std::vector<std::string> frames;
    bool wellFormed = true;
};

// Splits a stream into its header and its frames, `frameSize` bytes each;
// not well formed where a frame's tag or bytes are missing.
inline Y4m readY4m(const std::string& bytes, std::size_t frameSize) {
    Y4m y;
    const std::size_t end = bytes.find('\n');
    if (end == std::string::npos) {
        y.wellFormed = false;
        return y;
    }
    y.header = bytes.substr(0, end);
    std::size_t at = end + 1;
    while (at < bytes.size()) {
        if (bytes.compare(at, 6, "FRAME\n") != 0 || at + 6 + frameSize > bytes.size()) {
            y.wellFormed = false;
            return y;
        }
        y.frames.push_back(bytes.substr(at + 6, frameSize));
        at += 6 + frameSize;
    }
    return y;
}

} // namespace testkit
