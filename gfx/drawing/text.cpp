/*
 * text.cpp - text in the desktop's own sans-serif face.
 *
 * What it does
 *   openFont() asks fontconfig for the user's sans-serif face and opens it
 *   with FreeType at a fixed pixel size. drawText() writes a line of UTF-8
 *   text into an RGBA picture, blending each glyph's coverage over what is
 *   there; textWidth() measures it first. Printable ASCII is rendered when
 *   the font is opened (off the frame path: the writer thread opens it);
 *   any other glyph the first time a line needs it, and kept.
 *
 * How to use it
 *   Font *font = openFont();            // nullptr: no font; say so once
 *   int w = textWidth(*font, "Saved screenshot000.png");
 *   drawText(*font, text, x, top, WHITE, pixels, width, height);
 *   closeFont(font);
 *
 * What it does not do
 *   Shaping, right-to-left text, line breaking or several sizes: one line of
 *   left-to-right text at one size. A Font is used by one thread at a time.
 */
#include "text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <map>
#include <vector>

namespace gfx {

namespace {

constexpr int pixelSize = 15;

struct Glyph {
    int width = 0, rows = 0, left = 0, top = 0, advance = 0;
    std::vector<std::uint8_t> coverage;
};

// The next code point of UTF-8 text; an invalid byte reads as U+FFFD.
char32_t nextCodePoint(const std::string &text, std::size_t &at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at++);
    if (first < 0x80) return first;
    const int extra = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : -1;
    if (extra < 0 || at + static_cast<std::size_t>(extra) > text.size()) return 0xFFFD;
    char32_t code = first & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if ((byte(at) & 0xC0) != 0x80) return 0xFFFD;
        code = code << 6 | (byte(at++) & 0x3F);
    }
    return code;
}

}  // namespace

struct Font {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::map<char32_t, Glyph> glyphs;

    const Glyph &glyph(char32_t code) {
        auto found = glyphs.find(code);
        if (found != glyphs.end()) return found->second;
        Glyph &g = glyphs[code];
        if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0) return g;
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap &bitmap = slot->bitmap;
        g.width = static_cast<int>(bitmap.width), g.rows = static_cast<int>(bitmap.rows);
        g.left = slot->bitmap_left, g.top = slot->bitmap_top;
        g.advance = static_cast<int>(slot->advance.x >> 6);
        g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
        for (int y = 0; y < g.rows; ++y)
            std::copy_n(bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch, g.width,
                        g.coverage.begin() + static_cast<std::ptrdiff_t>(y) * g.width);
        return g;
    }
};

Font *openFont() {
    if (!FcInit()) return nullptr;
    std::string file;
    int index = 0;
    if (FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>("sans-serif"))) {
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result;
        if (FcPattern *match = FcFontMatch(nullptr, pattern, &result)) {
            FcChar8 *path = nullptr;
            if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
                file = reinterpret_cast<const char *>(path);
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }
    FcFini();  // only the file's name was wanted: fontconfig's memory goes now
    if (file.empty()) return nullptr;
    auto *font = new Font;
    if (FT_Init_FreeType(&font->library) != 0 || FT_New_Face(font->library, file.c_str(), index, &font->face) != 0 ||
        FT_Set_Pixel_Sizes(font->face, 0, pixelSize) != 0) {
        closeFont(font);
        return nullptr;
    }
    // The letters messages are made of, rendered now, by whoever opens the
    // font, so that showing a message in a frame costs no rendering.
    for (char32_t code = 0x20; code < 0x7F; ++code) font->glyph(code);
    return font;
}

void closeFont(Font *font) {
    if (!font) return;
    if (font->face) FT_Done_Face(font->face);
    if (font->library) FT_Done_FreeType(font->library);
    delete font;
}

int lineHeight(const Font &font) { return static_cast<int>(font.face->size->metrics.height >> 6); }

int textWidth(Font &font, const std::string &text) {
    int width = 0;
    for (std::size_t at = 0; at < text.size();) width += font.glyph(nextCodePoint(text, at)).advance;
    return width;
}

void drawText(Font &font, const std::string &text, int x, int top, Color color, Color *pixels, int width,
              int height) {
    const int baseline = top + static_cast<int>(font.face->size->metrics.ascender >> 6);
    for (std::size_t at = 0; at < text.size();) {
        const Glyph &g = font.glyph(nextCodePoint(text, at));
        for (int gy = 0; gy < g.rows; ++gy) {
            const int y = baseline - g.top + gy;
            if (y < 0 || y >= height) continue;
            for (int gx = 0; gx < g.width; ++gx) {
                const int px = x + g.left + gx;
                const unsigned a = g.coverage[static_cast<std::size_t>(gy) * g.width + gx];
                if (px < 0 || px >= width || a == 0) continue;
                Color &d = pixels[static_cast<std::size_t>(y) * width + px];
                const auto mix = [a](unsigned char under, unsigned char over) {
                    return static_cast<unsigned char>((over * a + under * (255 - a) + 127) / 255);
                };
                d = {mix(d.r, color.r), mix(d.g, color.g), mix(d.b, color.b), 255};
            }
        }
        x += g.advance;
    }
}

}  // namespace gfx
