// Build tool: writes Pixmarl's icon as an RGBA PNG of the given size.
//   make_icon SIZE FILE
#include "icon.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    const int size = argc == 3 ? std::atoi(argv[1]) : 0;
    if (size <= 0 || size % 16 != 0) {
        std::fprintf(stderr, "usage: make_icon SIZE FILE (SIZE a multiple of 16)\n");
        return 2;
    }
    const std::vector<std::uint8_t> rgba = gfx::iconPixels(size);
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(size);
    image.height = static_cast<png_uint_32>(size);
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, argv[2], 0, rgba.data(), 0, nullptr)) {
        std::fprintf(stderr, "make_icon: %s: %s\n", argv[2], image.message);
        return 1;
    }
    return 0;
}
