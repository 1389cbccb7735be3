// webm_file.h - a WebM file of one VP9 track, written by libmatroska: its
// head, its clusters of coded frames, its cues and, last, its seek head
#pragma once

#include "capture/options.h"
#include "capture/output_file.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace capture {

// A coded frame: its position in the video, and whether it is a keyframe.
struct Packet {
    long position = 0;
    bool key = false;
    std::vector<std::uint8_t> data;
};

// The file of a video of the options' frames, written to `out` (opened, and
// rewritable: its head is finished last). Its head is written as it is made;
// the packets are added in the order of their positions.
class WebmFile {
  public:
    WebmFile(const Options& options, OutputFile& out);
    ~WebmFile();
    WebmFile(const WebmFile&) = delete;
    WebmFile& operator=(const WebmFile&) = delete;

    void add(const Packet& packet);
    // The cues, then the seek head in its room and the segment's size: false
    // where a write failed (the file says why).
    bool finish();
    // Whether a write has failed.
    bool failed() const;

  private:
    class Matroska;
    std::unique_ptr<Matroska> matroska;
};

} // namespace capture
