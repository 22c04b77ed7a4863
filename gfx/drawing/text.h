// Measuring and drawing a line of text in the desktop's font (text.cpp);
// opening and closing it are in drawing.h. The drawing layer's own.
#ifndef PIXMARL_GFX_TEXT_H
#define PIXMARL_GFX_TEXT_H

#include "drawing.h"

#include <string>

namespace gfx {

std::string fontName(const Font &font);  // family and style, for the log
int lineHeight(const Font &font);
int textWidth(Font &font, const std::string &utf8);
// How many bytes of the line, whole characters from its start, fit in `width` pixels.
std::size_t fittingBytes(Font &font, const std::string &utf8, int width);
// Blends the line into `pixels` (width x height, top row first) with its top-left at (x, top).
void drawText(Font &font, const std::string &utf8, int x, int top, Color color, Color *pixels, int width,
              int height);

}  // namespace gfx

#endif
