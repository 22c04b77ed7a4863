/*
 * text.cpp - text in the desktop's own sans-serif face.
 *
 * What it does
 *   findFontFile() asks fontconfig for the user's sans-serif faces and names
 *   the best one that FreeType opens at a fixed pixel size (a bitmap face at
 *   its nearest size) and that draws the printable ASCII characters to
 *   visible pixels; glyphs are read by their pixel mode (a byte or a bit a
 *   pixel). openFontData() opens that face from the file's bytes in memory,
 *   tried the same way. drawText() writes a line of UTF-8 text into an RGBA
 *   picture, blending each glyph's coverage over what is there; textWidth()
 *   measures it first. Printable ASCII is rendered when the font is opened
 *   (off the frame path); any other glyph the first time a line needs it,
 *   and kept.
 *
 * How to use it
 *   findFontFile(file, index);           // false: no font (font_search.cpp
 *                                        // runs it in a process of its own)
 *   Font *font = openFontData(bytes, size, index);  // mapped bytes, now the font's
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
#include <cstdlib>
#include <map>
#include <sys/mman.h>
#include <vector>

namespace gfx {

namespace {

constexpr int pixelSize = 15;
constexpr std::size_t maxFaces = 16;  // faces tried before the messages stay in the log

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
    const void *data = nullptr;  // the file's bytes, mapped, when the face was opened from memory
    std::size_t size = 0;
    std::map<char32_t, Glyph> glyphs;

    const Glyph &glyph(char32_t code) {
        auto found = glyphs.find(code);
        if (found != glyphs.end()) return found->second;
        Glyph &g = glyphs[code];
        if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0) return g;
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap &bitmap = slot->bitmap;
        g.left = slot->bitmap_left, g.top = slot->bitmap_top;
        g.advance = static_cast<int>(slot->advance.x >> 6);
        // Each pixel mode read as what it is: a byte a pixel, or a bit a pixel
        // (bitmap faces); any other (colour, sub-pixel) leaves the glyph blank.
        const bool gray = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY, mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
        if ((!gray && !mono) || bitmap.pitch < 0 || !bitmap.buffer) return g;
        g.width = static_cast<int>(bitmap.width), g.rows = static_cast<int>(bitmap.rows);
        g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
        const int levels = gray ? std::max<int>(bitmap.num_grays, 2) - 1 : 1;
        for (int y = 0; y < g.rows; ++y) {
            const unsigned char *row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
            for (int x = 0; x < g.width; ++x) {
                const unsigned value = gray ? row[x] * 255u / static_cast<unsigned>(levels) : (row[x / 8] >> (7 - x % 8) & 1u) * 255u;
                g.coverage[static_cast<std::size_t>(y) * g.width + x] = static_cast<std::uint8_t>(std::min(value, 255u));
            }
        }
        return g;
    }

    // Whether the letters messages are made of draw to visible pixels: a face
    // that opens but draws nothing (or garbage with no ink) is no use.
    bool drawsAscii() {
        int inked = 0;
        for (char32_t code = 0x21; code < 0x7F; ++code) {
            const Glyph &g = glyph(code);
            if (std::any_of(g.coverage.begin(), g.coverage.end(), [](std::uint8_t c) { return c > 0; })) ++inked;
        }
        return glyph(' ').advance > 0 && inked == 0x7F - 0x21;
    }
};

namespace {

// The face at the messages' size, or null: from `file` when `data` is null,
// else from the `size` bytes at `data` (which the font then owns, mapped).
// A face of fixed sizes only (a bitmap face) is taken at the size nearest to it.
Font *openFace(const std::string &file, const void *data, std::size_t size, int index) {
    auto *font = new Font;
    font->data = data, font->size = size;
    const FT_Error opened =
        FT_Init_FreeType(&font->library) != 0 ? 1
        : data ? FT_New_Memory_Face(font->library, static_cast<const FT_Byte *>(data), static_cast<FT_Long>(size),
                                    index, &font->face)
               : FT_New_Face(font->library, file.c_str(), index, &font->face);
    if (opened != 0) {
        closeFont(font);
        return nullptr;
    }
    FT_Face face = font->face;
    bool sized = FT_Set_Pixel_Sizes(face, 0, pixelSize) == 0;
    if (!sized && face->num_fixed_sizes > 0) {
        int nearest = 0;
        for (int i = 1; i < face->num_fixed_sizes; ++i)
            if (std::abs(face->available_sizes[i].height - pixelSize) <
                std::abs(face->available_sizes[nearest].height - pixelSize))
                nearest = i;
        sized = FT_Select_Size(face, nearest) == 0;
    }
    // The letters messages are made of are rendered now, by whoever opens the
    // font, so that showing a message in a frame costs no rendering.
    if (!sized || !font->drawsAscii()) {
        closeFont(font);
        return nullptr;
    }
    return font;
}

}  // namespace

bool findFontFile(std::string &file, int &index) {
    if (!FcInit()) return false;
    // The desktop's sans-serif faces, best first: the first that draws the
    // printable ASCII characters is taken.
    std::vector<std::pair<std::string, int>> candidates;
    if (FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>("sans-serif"))) {
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result;
        if (FcFontSet *sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result)) {
            for (int i = 0; i < sorted->nfont && candidates.size() < maxFaces; ++i) {
                FcChar8 *path = nullptr;
                int at = 0;
                if (FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &path) != FcResultMatch || !path) continue;
                FcPatternGetInteger(sorted->fonts[i], FC_INDEX, 0, &at);
                candidates.emplace_back(reinterpret_cast<const char *>(path), at);
            }
            FcFontSetDestroy(sorted);
        }
        FcPatternDestroy(pattern);
    }
    FcFini();  // only the files' names were wanted: fontconfig's memory goes now
    for (const auto &[path, at] : candidates) {
        if (Font *font = openFace(path, nullptr, 0, at)) {
            closeFont(font);
            file = path, index = at;
            return true;
        }
    }
    return false;
}

Font *openFontData(const void *data, std::size_t size, int index) { return openFace({}, data, size, index); }

void closeFont(Font *font) {
    if (!font) return;
    if (font->face) FT_Done_Face(font->face);
    if (font->library) FT_Done_FreeType(font->library);
    if (font->data) munmap(const_cast<void *>(font->data), font->size);
    delete font;
}

std::string fontName(const Font &font) {
    std::string name = font.face->family_name ? font.face->family_name : "an unnamed face";
    if (font.face->style_name) name += std::string(" ") + font.face->style_name;
    return name;
}

int lineHeight(const Font &font) { return static_cast<int>(font.face->size->metrics.height >> 6); }

int textWidth(Font &font, const std::string &text) {
    int width = 0;
    for (std::size_t at = 0; at < text.size();) width += font.glyph(nextCodePoint(text, at)).advance;
    return width;
}

std::size_t fittingBytes(Font &font, const std::string &text, int width) {
    int used = 0;
    std::size_t fits = 0;
    for (std::size_t at = 0; at < text.size(); fits = at) {
        used += font.glyph(nextCodePoint(text, at)).advance;
        if (used > width) break;
    }
    return fits;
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
