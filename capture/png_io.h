// png_io.h - 8-bit RGB pictures encoded as PNG, through libpng
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace png {

// Takes the encoded bytes in order; returns false to stop on a write failure.
using Sink = std::function<bool(const void* data, std::size_t size)>;

// Encodes width * height pixels of `pixels` as a compressed RGB PNG with no
// time or text chunk, so the same picture always gives the same bytes. A pixel
// is `pixelBytes` long: 3 for RGB, or 4 for RGB and a byte that is dropped.
// False when the sink failed or libpng did.
bool encode(const Sink& sink, int width, int height, const std::uint8_t* pixels,
            int pixelBytes = 3);

} // namespace png
