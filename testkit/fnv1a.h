// fnv1a.h - the 64-bit FNV-1a hash, for digests of scenes and frames
#pragma once

#include <cstddef>
#include <cstdint>

// Folds bytes one by one into a running 64-bit value, so data added in pieces hashes like the same
// bytes added at once.
class Fnv1a {
  public:
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            value = (value ^ bytes[i]) * 0x100000001b3ull;
        }
    }
    // Takes the object's raw bytes, so 0.0 and -0.0 hash differently.
    template <typename T> void addValue(const T& v) { add(&v, sizeof v); }
    std::uint64_t get() const { return value; }
    void reset() { value = OFFSET_BASIS; }

  private:
    static constexpr std::uint64_t OFFSET_BASIS = 0xcbf29ce484222325ull;
    std::uint64_t value = OFFSET_BASIS;
};
