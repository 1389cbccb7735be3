// png_io.h - 8-bit pictures encoded as PNG: frames through libdeflate, icons through libpng
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace png {

// Takes the encoded bytes in order; returns false to stop on a write failure.
using Sink = std::function<bool(const void* data, std::size_t size)>;

// How a picture is coded. A frame: RGB, fast (each row filtered by "up",
// libdeflate's stream at a middle level), from 3 bytes a pixel or 4 whose
// last is dropped. An icon: RGBA from 4 bytes a pixel, its alpha kept, as
// small as libpng makes it (every filter tried, level 9).
enum class Style { Frame, Icon };

// Encodes width * height pixels of `pixels` as a PNG with no time or text
// chunk, so the same picture always gives the same bytes. A pixel is
// `pixelBytes` long. False when the sink failed or the coding did.
bool encode(const Sink& sink, int width, int height, const std::uint8_t* pixels, int pixelBytes = 3,
            Style style = Style::Frame);

} // namespace png
