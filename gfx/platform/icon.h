// Pixmarl's icon, for the window and for the icon files the build makes.
#ifndef PIXMARL_GFX_ICON_H
#define PIXMARL_GFX_ICON_H

#include <cstdint>
#include <vector>

namespace gfx {

// The icon at size x size pixels (a multiple of 16), RGBA, top row first.
std::vector<std::uint8_t> iconPixels(int size);

}  // namespace gfx

#endif
