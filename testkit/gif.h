// gif.h - a GIF read by giflib and composited as a browser shows it, apart
// from the capture's writer: the tests'
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

struct DecodedGif {
    int width = 0, height = 0;
    // Composited RGBA as a browser shows them, alpha 0 where no frame has
    // painted or a disposal cleared.
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<int> delays; // centiseconds
    // Each frame's pixels whose index is past its colour map: none in a valid file.
    std::vector<long> uncoloured;
    bool loopsForever = false;
};

// Decodes with giflib's reader and composites the frames as a browser does:
// each drawn over what the disposal of the frame before left (in place, its
// rectangle cleared, or the picture from before it restored), from a
// transparent screen. False, with `error` set, where giflib cannot read it.
bool readGif(const std::string& path, DecodedGif& gif, std::string& error);

} // namespace testkit
