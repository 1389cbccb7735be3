// order.h - the order in which a capture's frames are drawn and written
#pragma once

#include <vector>

namespace capture {

// A video coded in pieces, each of which begins with a keyframe and is coded
// apart from the others, a thread each, several at once.
struct Pieces {
    long frames = 0; // a piece's frames; 0: not coded in pieces
    int atOnce = 1;  // pieces being taken at once
};

// The length of the pieces of a video of `total` frames: an eighth of them,
// so that a short run is coded at once too, but at least MIN_PIECE_FRAMES
// (each keyframe costs more, the shorter the pieces) and at most
// MAX_PIECE_FRAMES; then as even as whole frames make them. A function of
// the frames alone, so that the bytes do not depend on the machine.
constexpr long MIN_PIECE_FRAMES = 30, MAX_PIECE_FRAMES = 120;
long pieceFramesFor(long total);

// The frames' positions in the output, 0 to total - 1, in the order they are
// to be drawn: in order, or for pieces, a frame of each of `together` pieces
// in turn, a piece that is done giving its place to the next, so that every
// coder is kept fed while only a few frames are held.
class FrameOrder {
  public:
    FrameOrder(long total, long pieceFrames, int together);
    // The next position: false after the last.
    bool next(long& position);
    // The piece that `position` is in, and the position after that piece.
    long pieceOf(long position) const { return length > 0 ? position / length : 0; }
    long pieceEnd(long position) const;

  private:
    long total, length;
    int together;
    long started = 0;           // pieces begun
    std::vector<long> upcoming; // each piece in turn's next position
    std::size_t turn = 0;
};

} // namespace capture
