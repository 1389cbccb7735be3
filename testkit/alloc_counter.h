// alloc_counter.h - counts heap allocations made while a counter is armed
#pragma once

namespace testkit {

// Starts counting every operator new and malloc-family call of this thread.
void armAllocCounter();
// Stops counting; returns the calls since armAllocCounter().
long disarmAllocCounter();

} // namespace testkit
