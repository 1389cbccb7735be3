// alloc_counter.h - counts heap allocations made while a counter is armed
#pragma once

namespace alloc_counter {

// Starts counting every operator new and malloc-family call of this thread.
void arm();
// Stops counting; returns the calls since arm().
long disarm();

} // namespace alloc_counter
