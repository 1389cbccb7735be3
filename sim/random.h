// random.h - the scene's fixed random source
#pragma once

// Next value of a fixed linear congruential sequence, 0 to 32767 inclusive.
// The state starts at 1 and is never reseeded, so every run sees the same
// values; the first call returns 41. Not thread-safe.
int nextRandom();
