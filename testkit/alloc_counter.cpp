// alloc_counter.cpp - replaces the global allocation functions to count calls
#include "testkit/alloc_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

// glibc's own allocator under its internal names: the counters forward to it.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Per thread, so allocations by other threads leave the count alone; constant initialisers let
// malloc read both without running a constructor.
thread_local bool armed = false;
thread_local long calls = 0;

void count() {
    if (armed) {
        ++calls;
    }
}

} // namespace

namespace testkit {

void armAllocCounter() {
    calls = 0;
    armed = true;
}

long disarmAllocCounter() {
    armed = false;
    return calls;
}

} // namespace testkit

extern "C" {

void* malloc(std::size_t n) {
    count();
    return __libc_malloc(n);
}

void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}

// One call counts once, whether the block moves, grows in place or is new.
void* realloc(void* p, std::size_t n) {
    count();
    return __libc_realloc(p, n);
}

// Releases are never counted, here or in the delete operators.
void free(void* p) {
    __libc_free(p);
}

} // extern "C"

void* operator new(std::size_t n) {
    // Goes straight to __libc_malloc: through malloc above, a single new would count twice.
    count();
    // A request for 0 bytes becomes 1, since new must not return null on success.
    if (void* p = __libc_malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t n) {
    // Counted once, inside the operator it forwards to.
    return operator new(n);
}
void operator delete(void* p) noexcept {
    __libc_free(p);
}
void operator delete[](void* p) noexcept {
    __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    __libc_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    __libc_free(p);
}
