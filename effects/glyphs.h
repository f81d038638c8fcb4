#pragma once
// The CP437 codes that the effect screen and the row editor draw.
#include <cstdint>

namespace orbeline::glyph {

constexpr uint8_t RightTriangle = 16;  // cursor 1
constexpr uint8_t LeftTriangle = 17;   // cursor 2
constexpr uint8_t RightArrow = 26;
constexpr uint8_t LeftArrow = 27;
constexpr uint8_t House = 127;  // both cursors on one block
constexpr uint8_t LightShade = 176;
constexpr uint8_t MediumShade = 177;
constexpr uint8_t DarkShade = 178;
constexpr uint8_t VerticalAndLeft = 180;
constexpr uint8_t DoubleTopRight = 187;
constexpr uint8_t DoubleBottomRight = 188;
constexpr uint8_t DoubleVertical = 186;
constexpr uint8_t VerticalAndRight = 195;
constexpr uint8_t LightHorizontal = 196;
constexpr uint8_t LightCross = 197;
constexpr uint8_t DoubleBottomLeft = 200;
constexpr uint8_t DoubleTopLeft = 201;
constexpr uint8_t DoubleHorizontal = 205;
constexpr uint8_t FullBlock = 219;  // the row editor's cursor
constexpr uint8_t AlmostEqual = 247;  // a block that continues the group before it

}  // namespace orbeline::glyph
