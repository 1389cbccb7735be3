// picture_diff.h - two renderers' pictures of one frame, compared with the
// allowance their rasterisers need
#pragma once

#include "capture/png_io.h"

#include <string>

// Two GL implementations (or one on two architectures) may disagree on a
// pixel here and there: a colour a level off, a line one pixel wide along an
// edge on the other side. A real fault (a frame one step off, a face drawn
// wrong) leaves areas. So a pixel differs when a channel is off by more than
// `tolerance` levels, and the pictures match when fewer than `maxDiffering`
// pixels differ and none is left after a 3 x 3 erosion: no differing pixel has
// all eight neighbours differing too.
struct PictureDiff {
    int differing = 0;    // -1 when the sizes differ
    int afterErosion = 0; // -1 when the sizes differ

    bool matches(int maxDiffering) const {
        return differing >= 0 && differing < maxDiffering && afterErosion == 0;
    }
    std::string describe() const;
};

PictureDiff comparePictures(const png::Picture& a, const png::Picture& b, int tolerance);

// Reads a PNG; on failure, a 0 x 0 picture, with the GoogleTest failure saying why.
png::Picture readPicture(const std::string& path);
