// gif.cpp - a GIF read by giflib and composited as a browser shows it
#include "testkit/gif.h"

#include <gif_lib.h>

#include <algorithm>

namespace testkit {

namespace {

// Paints the image `image` of `gif` over `canvas` (RGBA, the screen's size):
// its rectangle clipped to the screen, its transparent index left as it was.
// The pixels whose index is past its colour map: none in a valid file.
long paint(const GifFileType* gif, const SavedImage& image, int transparent,
           std::vector<std::uint8_t>& canvas) {
    const GifImageDesc& d = image.ImageDesc;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    const long area = long(d.Width) * d.Height;
    if (!map) {
        return area;
    }
    long outside = 0;
    for (int y = std::max(0, -d.Top); y < d.Height && d.Top + y < gif->SHeight; ++y) {
        for (int x = std::max(0, -d.Left); x < d.Width && d.Left + x < gif->SWidth; ++x) {
            const int index = image.RasterBits[std::size_t(y) * d.Width + x];
            if (index == transparent) {
                continue;
            }
            if (index >= map->ColorCount) {
                ++outside;
                continue;
            }
            const GifColorType c = map->Colors[index];
            std::uint8_t* p =
                &canvas[(std::size_t(d.Top + y) * gif->SWidth + std::size_t(d.Left + x)) * 4];
            p[0] = c.Red;
            p[1] = c.Green;
            p[2] = c.Blue;
            p[3] = 255;
        }
    }
    return outside;
}

// Clears the rectangle of `d`, clipped to the screen, to transparent: what
// "restore to background" leaves in a browser, which ignores the background
// colour.
void clearRect(const GifFileType* gif, const GifImageDesc& d, std::vector<std::uint8_t>& canvas) {
    const int left = std::max(0, d.Left), right = std::min(gif->SWidth, d.Left + d.Width);
    for (int y = std::max(0, d.Top); y < std::min(gif->SHeight, d.Top + d.Height); ++y) {
        for (int x = left; x < right; ++x) {
            std::fill_n(&canvas[(std::size_t(y) * gif->SWidth + std::size_t(x)) * 4], 4, 0);
        }
    }
}

} // namespace

bool readGif(const std::string& path, DecodedGif& out, std::string& error) {
    int status = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &status);
    if (!gif) {
        error = GifErrorString(status);
        return false;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        error = GifErrorString(gif->Error);
        DGifCloseFile(gif, &status);
        return false;
    }
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    std::vector<std::uint8_t> canvas(std::size_t(out.width) * out.height * 4, 0), before;
    int disposal = DISPOSAL_UNSPECIFIED; // the frame before's
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        if (disposal == DISPOSE_BACKGROUND) {
            clearRect(gif, gif->SavedImages[i - 1].ImageDesc, canvas);
        } else if (disposal == DISPOSE_PREVIOUS) {
            canvas = before;
        }
        GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        const bool controlled = DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK;
        disposal = control.DisposalMode;
        if (disposal == DISPOSE_PREVIOUS) {
            before = canvas;
        }
        out.uncoloured.push_back(paint(gif, image, control.TransparentColor, canvas));
        out.frames.push_back(canvas);
        out.delays.push_back(controlled ? control.DelayTime : -1);
        for (int e = 0; e + 1 < image.ExtensionBlockCount; ++e) {
            const ExtensionBlock& b = image.ExtensionBlocks[e];
            const ExtensionBlock& next = image.ExtensionBlocks[e + 1];
            if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
                std::string(reinterpret_cast<const char*>(b.Bytes), 11) == "NETSCAPE2.0" &&
                next.ByteCount == 3 && next.Bytes[0] == 1 && next.Bytes[1] == 0 &&
                next.Bytes[2] == 0) {
                out.loopsForever = true;
            }
        }
    }
    DGifCloseFile(gif, &status);
    return true;
}

} // namespace testkit
