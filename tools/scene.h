// fts_make_sample: synthetic camera scenes for sample products.
#ifndef FTS_MAKE_SAMPLE_SCENE_H
#define FTS_MAKE_SAMPLE_SCENE_H

#include <cstdint>
#include <vector>

// An 8-bit RGB picture, rows top to bottom, 3 bytes per pixel.
struct Picture {
    int width;
    int height;
    std::vector<uint8_t> rgb;
};

// Render the camera scene of point `index` into `pic` (resized to width x
// height): a sky whose colours and sun follow the time of day
// `second_of_day` (0 to 86399, the time `stamp` shows: the sun rises at
// 06:00, stands highest at noon and sets at 18:00), clouds that drift and
// hills that pan with the index, the label "CAM #<index>" at the top and
// `stamp` (the point's time stamp) at the bottom, both drawn with the
// built-in bitmap font.
void renderScene(Picture *pic, int width, int height, int index, int second_of_day,
                 const char *stamp);

// Draw `text` with its top left corner at (x, y), each font pixel `scale`
// pixels wide, on a dark band that keeps it readable on any background.
// Characters without a glyph are drawn as a hollow box; pixels outside the
// picture are skipped.
void drawText(Picture *pic, int x, int y, int scale, const char *text);

// Width in pixels of `text` drawn at `scale`.
int textWidth(const char *text, int scale);

#endif
