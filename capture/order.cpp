// order.cpp - the order in which a capture's frames are drawn and written
#include "capture/order.h"

#include <algorithm>

namespace capture {

// Splits a run into near-even pieces, then deals out frame positions round-robin, each call of
// next moving one open piece on by a frame.
long pieceFramesFor(long total) {
    const long most = std::clamp((total + 7) / 8, MIN_PIECE_FRAMES, MAX_PIECE_FRAMES);
    // 1041 frames: most is 120, giving 9 pieces of 116, the last 113.
    const long pieces = std::max((total + most - 1) / most, 1L);
    return std::max((total + pieces - 1) / pieces, 1L);
}

FrameOrder::FrameOrder(long total, long pieceFrames, int together)
    : total(total), length(pieceFrames > 0 ? pieceFrames : 0),
      together(length > 0 ? std::max(together, 1) : 1) {}

long FrameOrder::pieceEnd(long position) const {
    return length > 0 ? std::min(total, (pieceOf(position) + 1) * length) : total;
}

bool FrameOrder::next(long& position) {
    // Without pieces, the whole run counts as one, starting at 0.
    const long pieces = length > 0 ? (total + length - 1) / length : (total > 0 ? 1 : 0);
    while (upcoming.size() < std::size_t(together) && started < pieces) {
        upcoming.push_back(started++ * length);
    }
    if (upcoming.empty()) {
        return false;
    }
    // Wraps a turn left past the end; the list is not empty here.
    turn %= upcoming.size();
    position = upcoming[turn];
    if (++upcoming[turn] < pieceEnd(position)) {
        ++turn;
    } else if (started < pieces) {
        upcoming[turn++] = started++ * length; // the next piece takes its place
    } else {
        // The erase shifts the following piece into this slot, so turn stays.
        upcoming.erase(upcoming.begin() + long(turn));
    }
    return true;
}

} // namespace capture
