// Text in the desktop's own sans-serif face (text.cpp). Not for the program.
#ifndef PIXMARL_GFX_TEXT_H
#define PIXMARL_GFX_TEXT_H

#include "raylib.h"

#include <string>

namespace gfx {

struct Font;
Font *openFont();  // nullptr when no face can be found or opened
void closeFont(Font *font);
int lineHeight(const Font &font);
int textWidth(Font &font, const std::string &utf8);
// Blends the line into `pixels` (width x height, top row first) with its top-left at (x, top).
void drawText(Font &font, const std::string &utf8, int x, int top, Color color, Color *pixels, int width,
              int height);

}  // namespace gfx

#endif
