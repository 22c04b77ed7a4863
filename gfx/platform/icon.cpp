/*
 * icon.cpp - Pixmarl's icon, drawn as 16 x 16 pixel art.
 *
 * The window shows it (InitWindow sets it), and the build turns it into the
 * PNG files that the desktop entry refers to, so both are the same picture.
 */
#include "icon.h"

namespace gfx {

namespace {

// '.' clear, 'o' frame, 'w' paper, 'k' ink.
const char *const art[16] = {
    "................",
    ".oooooooooooooo.",
    ".owwwwwwwwwwwwo.",
    ".owkkwwwwwwwwwo.",
    ".owkkkkwwwwwwwo.",
    ".owwwkkkwwwwwwo.",
    ".owwwwkkkwwwwwo.",
    ".owwwwwwwwwwwwo.",
    ".owwwwwwwwwwwwo.",
    ".owwwwwwwwkkwwo.",
    ".owwwwwwwkkkwwo.",
    ".owwwwwwwwkkkwo.",
    ".owwwwwwwwwkkwo.",
    ".owwwwwwwwwwwwo.",
    ".oooooooooooooo.",
    "................",
};

}  // namespace

std::vector<std::uint8_t> iconPixels(int size) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            std::uint8_t *p = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            switch (art[y * 16 / size][x * 16 / size]) {
            case 'o': p[0] = p[1] = p[2] = 60, p[3] = 255; break;
            case 'w': p[0] = p[1] = p[2] = 245, p[3] = 255; break;
            case 'k': p[0] = p[1] = p[2] = 0, p[3] = 255; break;
            default: p[0] = p[1] = p[2] = p[3] = 0; break;
            }
        }
    return rgba;
}

}  // namespace gfx
