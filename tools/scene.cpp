// Synthetic camera scenes: a day passing over a hilly landscape, one frame
// per point, with the point's time stamp drawn in.
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const double PI = 3.14159265358979323846;

// 5x7 glyphs, one byte per row, bit 4 is the leftmost column.
struct Glyph {
    char ch;
    uint8_t rows[7];
};

const Glyph FONT[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
};

const uint8_t BOX[7] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F};

// Glyph columns, rows and the gap after each glyph, in font pixels.
const int GLYPH_W = 5;
const int GLYPH_H = 7;
const int ADVANCE = GLYPH_W + 1;

// The rows of `c`, or the hollow box when the font has no glyph for it.
const uint8_t *glyphRows(char c)
{
    size_t i;

    if (c >= 'a' && c <= 'z') {
        c = (char)(c - 'a' + 'A');
    }
    for (i = 0; i < sizeof(FONT) / sizeof(FONT[0]); i++) {
        if (FONT[i].ch == c) {
            return FONT[i].rows;
        }
    }
    return BOX;
}

struct Rgb {
    double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t)
{
    t = std::min(1.0, std::max(0.0, t));
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb scaled(Rgb a, double k)
{
    return {a.r * k, a.g * k, a.b * k};
}

uint8_t toByte(double v)
{
    return (uint8_t)std::lround(std::min(255.0, std::max(0.0, v)));
}

void putPixel(Picture *pic, int x, int y, Rgb c)
{
    uint8_t *p;

    if (x < 0 || y < 0 || x >= pic->width || y >= pic->height) {
        return;
    }
    p = &pic->rgb[((size_t)y * (size_t)pic->width + (size_t)x) * 3];
    p[0] = toByte(c.r);
    p[1] = toByte(c.g);
    p[2] = toByte(c.b);
}

// Darken the pixels of a rectangle, clipped to the picture.
void darkenRect(Picture *pic, int x0, int y0, int w, int h, double keep)
{
    int x, y, c;
    uint8_t *p;

    for (y = std::max(0, y0); y < std::min(pic->height, y0 + h); y++) {
        for (x = std::max(0, x0); x < std::min(pic->width, x0 + w); x++) {
            p = &pic->rgb[((size_t)y * (size_t)pic->width + (size_t)x) * 3];
            for (c = 0; c < 3; c++) {
                p[c] = (uint8_t)(p[c] * keep);
            }
        }
    }
}

// Coverage (0..1) of a soft-edged cloud made of three overlapping discs.
double cloudCover(double x, double y, double cx, double cy, double r)
{
    static const double lobes[3][3] = {{-0.9, 0.15, 0.7}, {0.0, -0.2, 1.0}, {0.95, 0.1, 0.75}};
    double cover = 0.0;
    double d, lr;
    int k;

    for (k = 0; k < 3; k++) {
        lr = r * lobes[k][2];
        d = std::hypot(x - (cx + r * lobes[k][0]), y - (cy + r * lobes[k][1]));
        cover = std::max(cover, std::min(1.0, std::max(0.0, (lr - d) / (0.35 * lr))));
    }
    return cover;
}

} // namespace

int textWidth(const char *text, int scale)
{
    int n = (int)strlen(text);

    return n > 0 ? (n * ADVANCE - 1) * scale : 0;
}

void drawText(Picture *pic, int x, int y, int scale, const char *text)
{
    const Rgb white = {255.0, 255.0, 255.0};
    const uint8_t *rows;
    int i, row, col, dx, dy;

    darkenRect(pic, x - 2 * scale, y - 2 * scale, textWidth(text, scale) + 4 * scale,
               (GLYPH_H + 4) * scale, 0.35);
    for (i = 0; text[i] != '\0'; i++) {
        rows = glyphRows(text[i]);
        for (row = 0; row < GLYPH_H; row++) {
            for (col = 0; col < GLYPH_W; col++) {
                if ((rows[row] & (0x10 >> col)) == 0) {
                    continue;
                }
                for (dy = 0; dy < scale; dy++) {
                    for (dx = 0; dx < scale; dx++) {
                        putPixel(pic, x + (i * ADVANCE + col) * scale + dx, y + row * scale + dy,
                                 white);
                    }
                }
            }
        }
    }
}

// The sun's course is a sine over the whole day: t runs from -0.5 at
// midnight through 0 at dawn (06:00) and 1 at dusk (18:00), and the sun's
// elevation sin(pi t) is above 0 between them.  Colours go from dawn to noon
// with the elevation, and darken towards night as the sun sinks below the
// horizon.
void renderScene(Picture *pic, int width, int height, int index, int second_of_day,
                 const char *stamp)
{
    const double t = (second_of_day - 6 * 3600) / (12.0 * 3600);
    const double elevation = std::sin(PI * t);
    const double day = std::max(0.0, elevation);
    const double night = std::min(1.0, std::max(0.0, -3.0 * elevation));
    const double w = width, h = height;
    const Rgb sky_top = mix(mix({35, 30, 95}, {25, 95, 200}, day), {6, 8, 28}, night);
    const Rgb sky_low = mix(mix({250, 135, 70}, {175, 215, 245}, day), {18, 22, 50}, night);
    const Rgb sun_col = mix({255, 110, 40}, {255, 245, 170}, day);
    const Rgb cloud_col = mix(mix({255, 190, 170}, {250, 250, 250}, day), {45, 48, 70}, night);
    const Rgb far_hill = scaled({85, 105, 140}, (0.5 + 0.5 * day) * (1.0 - 0.7 * night));
    const Rgb near_land = scaled({70, 140, 55}, (0.45 + 0.55 * day) * (1.0 - 0.7 * night));
    const double horizon = 0.62 * h;
    const double sun_x = (0.08 + 0.84 * t) * w;
    const double sun_y = horizon - (0.10 + 0.40 * elevation) * h;
    const double sun_r = std::max(2.0, 0.065 * std::min(w, h));
    const double pan = 0.35 * index;
    std::vector<double> far_y(width), near_y(width);
    char label[32];
    double u, d, glow, cover, cx;
    int x, y, k, scale;
    long furrow;
    Rgb c;

    pic->width = width;
    pic->height = height;
    pic->rgb.assign((size_t)width * (size_t)height * 3, 0);

    // Two ridges per column: a far bluish one and the near green land, both
    // shifting with the index as if the camera panned along them.
    for (x = 0; x < width; x++) {
        u = x / w;
        far_y[x] = horizon - h * (0.07 + 0.05 * std::sin(2 * PI * 1.3 * u + pan) +
                                  0.025 * std::sin(2 * PI * 3.7 * u + 1.9 * pan));
        near_y[x] = horizon + h * (0.06 + 0.035 * std::sin(2 * PI * 0.8 * u - 1.4 * pan) +
                                   0.015 * std::sin(2 * PI * 5.3 * u + 2.3 * pan));
    }

    for (y = 0; y < height; y++) {
        for (x = 0; x < width; x++) {
            if (y < far_y[x]) {
                c = mix(sky_top, sky_low, y / horizon);
                d = std::hypot(x - sun_x, y - sun_y);
                if (d <= sun_r) {
                    c = sun_col;
                } else {
                    glow = 0.6 * (1.0 - night) * std::exp(-(d - sun_r) / (2.5 * sun_r));
                    c = mix(c, sun_col, glow);
                }
                for (k = 0; k < 3; k++) {
                    // Clouds drift right and wrap around.
                    cx =
                        std::fmod((0.15 + 0.37 * k) * w + (0.025 + 0.01 * k) * w * index, 1.5 * w) -
                        0.25 * w;
                    cover = cloudCover(x, y, cx, (0.12 + 0.09 * k) * h,
                                       (0.07 - 0.012 * k) * std::min(w, h) + 1.0);
                    c = mix(c, cloud_col, 0.9 * cover);
                }
            } else if (y < near_y[x]) {
                c = mix(far_hill, sky_low, 0.25 * (1.0 - (y - far_y[x]) / (0.2 * h)));
            } else {
                // Fields: furrows that converge and slide with the index.
                c = mix(near_land, scaled(near_land, 0.55), (y - near_y[x]) / (h - horizon));
                furrow = (long)std::floor((x - w / 2) / (0.5 * (y - horizon) + 1.0) + 0.3 * index);
                if (furrow % 2 == 0) {
                    c = scaled(c, 0.86);
                }
            }
            putPixel(pic, x, y, c);
        }
    }

    // The label at the top and the time stamp at the bottom, as large as the
    // width allows (a camera's burnt-in caption).
    snprintf(label, sizeof(label), "CAM #%02d", index);
    scale = std::max(1, width / 160);
    while (scale > 1 && textWidth(stamp, scale) + 4 * scale > width) {
        scale--;
    }
    drawText(pic, 2 * scale, 2 * scale, scale, label);
    drawText(pic, 2 * scale, height - (GLYPH_H + 2) * scale, scale, stamp);
}
