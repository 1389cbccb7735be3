// record_format.h - the recorder's frame and mark lines: written by the
// recorder, read by the harness, defined once here so the two cannot drift
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace testkit {

// "frame N step S SOURCE cubes C vertices V hash H": presented frame N (from
// 0) after S idle steps; SOURCE is idle or repaint; C quads begun, V
// vertices, H the FNV-1a hash of the frame's drawing calls in hex.
struct FrameLine {
    long index = 0;
    long step = 0;
    std::string source;
    long cubes = 0;
    long vertices = 0;
    std::string hash;
};

inline void writeFrame(std::FILE* out, long index, long step, const char* source, long cubes,
                       long vertices, unsigned long long hash) {
    std::fprintf(out, "frame %ld step %ld %s cubes %ld vertices %ld hash %016llx\n", index, step,
                 source, cubes, vertices, hash);
}

inline bool readFrame(const std::string& line, FrameLine& f) {
    std::istringstream in(line);
    std::string frame, step, cubes, vertices, hash;
    return (in >> frame >> f.index >> step >> f.step >> f.source >> cubes >> f.cubes >> vertices >>
            f.vertices >> hash >> f.hash) &&
           frame == "frame" && step == "step" && cubes == "cubes" && vertices == "vertices" &&
           hash == "hash";
}

// "mark KIND ARGS... frames F": the program handled an event when F frames had
// been presented.
inline void writeMark(std::FILE* out, const std::string& what, long frames) {
    std::fprintf(out, "mark %s frames %ld\n", what.c_str(), frames);
}

// `words` is the line split at spaces.
inline bool readMark(const std::vector<std::string>& words, std::string& kind,
                     std::vector<std::string>& args, long& frames) {
    if (words.size() < 4 || words[0] != "mark" || words[words.size() - 2] != "frames") {
        return false;
    }
    kind = words[1];
    args.assign(words.begin() + 2, words.end() - 2);
    frames = std::stol(words.back());
    return true;
}

} // namespace testkit
