// random.cpp - the scene's fixed random source
#include "sim/random.h"

#include <cstdint>

namespace {

// Constant-initialised, so it holds 1 before any dynamic initialiser (such as
// the construction of the scene) can call nextRandom.
std::uint32_t randomState = 1;

} // namespace

int nextRandom() {
    randomState = randomState * 214013u + 2531011u; // wraps modulo 2^32
    return static_cast<int>((randomState >> 16) & 0x7FFFu);
}
