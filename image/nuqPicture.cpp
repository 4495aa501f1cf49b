/*
 * Renders two-dimensional RGB quick-look pictures of a displacement field or a Jacobian
 * determinant over a short-integer reference image. MakePictureLayout turns the reference grid
 * into one panel (for a 2-D grid) or three orthogonal panels through the centre of the voxels'
 * footprint. It also sets a common square pixel size, a grid spacing and the places of the title,
 * colour bar and legend. Each Render function checks that its images have the reference's sizes
 * and finds the value range. DrawPanels then maps every panel pixel to world and grid coordinates,
 * samples grey trilinearly and lays the nearest voxel's overlay colour on top. The displacement
 * picture then marks its deformed grid lines. Both add labels, title, bar and legend last with the
 * built-in 5x7 font, and nuqRgbImage::Set drops off-image pixels, so every drawing step may clip
 * freely.
 */
#include "image/nuqPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/nuqParallel.h"

namespace {

// matplotlib's viridis, sampled at 256 points and rounded to bytes.
const nuqRgb kViridis[256] = {
    {68, 1, 84}, {68, 2, 86}, {69, 4, 87}, {69, 5, 89},
    {70, 7, 90}, {70, 8, 92}, {70, 10, 93}, {70, 11, 94},
    {71, 13, 96}, {71, 14, 97}, {71, 16, 99}, {71, 17, 100},
    {71, 19, 101}, {72, 20, 103}, {72, 22, 104}, {72, 23, 105},
    {72, 24, 106}, {72, 26, 108}, {72, 27, 109}, {72, 28, 110},
    {72, 29, 111}, {72, 31, 112}, {72, 32, 113}, {72, 33, 115},
    {72, 35, 116}, {72, 36, 117}, {72, 37, 118}, {72, 38, 119},
    {72, 40, 120}, {72, 41, 121}, {71, 42, 122}, {71, 44, 122},
    {71, 45, 123}, {71, 46, 124}, {71, 47, 125}, {70, 48, 126},
    {70, 50, 126}, {70, 51, 127}, {70, 52, 128}, {69, 53, 129},
    {69, 55, 129}, {69, 56, 130}, {68, 57, 131}, {68, 58, 131},
    {68, 59, 132}, {67, 61, 132}, {67, 62, 133}, {66, 63, 133},
    {66, 64, 134}, {66, 65, 134}, {65, 66, 135}, {65, 68, 135},
    {64, 69, 136}, {64, 70, 136}, {63, 71, 136}, {63, 72, 137},
    {62, 73, 137}, {62, 74, 137}, {62, 76, 138}, {61, 77, 138},
    {61, 78, 138}, {60, 79, 138}, {60, 80, 139}, {59, 81, 139},
    {59, 82, 139}, {58, 83, 139}, {58, 84, 140}, {57, 85, 140},
    {57, 86, 140}, {56, 88, 140}, {56, 89, 140}, {55, 90, 140},
    {55, 91, 141}, {54, 92, 141}, {54, 93, 141}, {53, 94, 141},
    {53, 95, 141}, {52, 96, 141}, {52, 97, 141}, {51, 98, 141},
    {51, 99, 141}, {50, 100, 142}, {50, 101, 142}, {49, 102, 142},
    {49, 103, 142}, {49, 104, 142}, {48, 105, 142}, {48, 106, 142},
    {47, 107, 142}, {47, 108, 142}, {46, 109, 142}, {46, 110, 142},
    {46, 111, 142}, {45, 112, 142}, {45, 113, 142}, {44, 113, 142},
    {44, 114, 142}, {44, 115, 142}, {43, 116, 142}, {43, 117, 142},
    {42, 118, 142}, {42, 119, 142}, {42, 120, 142}, {41, 121, 142},
    {41, 122, 142}, {41, 123, 142}, {40, 124, 142}, {40, 125, 142},
    {39, 126, 142}, {39, 127, 142}, {39, 128, 142}, {38, 129, 142},
    {38, 130, 142}, {38, 130, 142}, {37, 131, 142}, {37, 132, 142},
    {37, 133, 142}, {36, 134, 142}, {36, 135, 142}, {35, 136, 142},
    {35, 137, 142}, {35, 138, 141}, {34, 139, 141}, {34, 140, 141},
    {34, 141, 141}, {33, 142, 141}, {33, 143, 141}, {33, 144, 141},
    {33, 145, 140}, {32, 146, 140}, {32, 146, 140}, {32, 147, 140},
    {31, 148, 140}, {31, 149, 139}, {31, 150, 139}, {31, 151, 139},
    {31, 152, 139}, {31, 153, 138}, {31, 154, 138}, {30, 155, 138},
    {30, 156, 137}, {30, 157, 137}, {31, 158, 137}, {31, 159, 136},
    {31, 160, 136}, {31, 161, 136}, {31, 161, 135}, {31, 162, 135},
    {32, 163, 134}, {32, 164, 134}, {33, 165, 133}, {33, 166, 133},
    {34, 167, 133}, {34, 168, 132}, {35, 169, 131}, {36, 170, 131},
    {37, 171, 130}, {37, 172, 130}, {38, 173, 129}, {39, 173, 129},
    {40, 174, 128}, {41, 175, 127}, {42, 176, 127}, {44, 177, 126},
    {45, 178, 125}, {46, 179, 124}, {47, 180, 124}, {49, 181, 123},
    {50, 182, 122}, {52, 182, 121}, {53, 183, 121}, {55, 184, 120},
    {56, 185, 119}, {58, 186, 118}, {59, 187, 117}, {61, 188, 116},
    {63, 188, 115}, {64, 189, 114}, {66, 190, 113}, {68, 191, 112},
    {70, 192, 111}, {72, 193, 110}, {74, 193, 109}, {76, 194, 108},
    {78, 195, 107}, {80, 196, 106}, {82, 197, 105}, {84, 197, 104},
    {86, 198, 103}, {88, 199, 101}, {90, 200, 100}, {92, 200, 99},
    {94, 201, 98}, {96, 202, 96}, {99, 203, 95}, {101, 203, 94},
    {103, 204, 92}, {105, 205, 91}, {108, 205, 90}, {110, 206, 88},
    {112, 207, 87}, {115, 208, 86}, {117, 208, 84}, {119, 209, 83},
    {122, 209, 81}, {124, 210, 80}, {127, 211, 78}, {129, 211, 77},
    {132, 212, 75}, {134, 213, 73}, {137, 213, 72}, {139, 214, 70},
    {142, 214, 69}, {144, 215, 67}, {147, 215, 65}, {149, 216, 64},
    {152, 216, 62}, {155, 217, 60}, {157, 217, 59}, {160, 218, 57},
    {162, 218, 55}, {165, 219, 54}, {168, 219, 52}, {170, 220, 50},
    {173, 220, 48}, {176, 221, 47}, {178, 221, 45}, {181, 222, 43},
    {184, 222, 41}, {186, 222, 40}, {189, 223, 38}, {192, 223, 37},
    {194, 223, 35}, {197, 224, 33}, {200, 224, 32}, {202, 225, 31},
    {205, 225, 29}, {208, 225, 28}, {210, 226, 27}, {213, 226, 26},
    {216, 226, 25}, {218, 227, 25}, {221, 227, 24}, {223, 227, 24},
    {226, 228, 24}, {229, 228, 25}, {231, 228, 25}, {234, 229, 26},
    {236, 229, 27}, {239, 229, 28}, {241, 229, 29}, {244, 230, 30},
    {246, 230, 32}, {248, 230, 33}, {251, 231, 35}, {253, 231, 37},
};

// ColorBrewer's RdBu (reversed: blue for shrinking, red for growing),
// sampled at 256 points and rounded to bytes; white sits between entries
// 127 and 128.
const nuqRgb kDiverging[256] = {
    {5, 48, 97}, {6, 50, 100}, {7, 52, 103}, {8, 54, 106},
    {9, 56, 109}, {10, 59, 112}, {12, 61, 115}, {13, 63, 118},
    {14, 65, 121}, {15, 67, 123}, {16, 69, 126}, {17, 71, 129},
    {18, 73, 132}, {19, 76, 135}, {20, 78, 138}, {21, 80, 141},
    {23, 82, 144}, {24, 84, 147}, {25, 86, 150}, {26, 88, 153},
    {27, 90, 156}, {28, 92, 159}, {29, 95, 162}, {30, 97, 165},
    {31, 99, 168}, {32, 101, 171}, {34, 103, 172}, {35, 105, 173},
    {36, 106, 174}, {38, 108, 175}, {39, 110, 176}, {40, 112, 177},
    {42, 113, 178}, {43, 115, 179}, {44, 117, 180}, {46, 119, 181},
    {47, 121, 181}, {48, 122, 182}, {50, 124, 183}, {51, 126, 184},
    {52, 128, 185}, {54, 129, 186}, {55, 131, 187}, {56, 133, 188},
    {58, 135, 189}, {59, 136, 190}, {60, 138, 190}, {62, 140, 191},
    {63, 142, 192}, {64, 143, 193}, {66, 145, 194}, {67, 147, 195},
    {70, 149, 196}, {73, 151, 197}, {76, 153, 198}, {79, 155, 199},
    {82, 157, 200}, {86, 159, 201}, {89, 161, 202}, {92, 163, 203},
    {95, 165, 205}, {98, 167, 206}, {101, 169, 207}, {104, 171, 208},
    {107, 172, 209}, {110, 174, 210}, {113, 176, 211}, {117, 178, 212},
    {120, 180, 213}, {123, 182, 214}, {126, 184, 215}, {129, 186, 216},
    {132, 188, 217}, {135, 190, 218}, {138, 192, 219}, {141, 194, 220},
    {144, 196, 221}, {147, 198, 222}, {150, 199, 223}, {152, 200, 224},
    {155, 201, 224}, {157, 203, 225}, {160, 204, 226}, {162, 205, 227},
    {165, 206, 227}, {167, 208, 228}, {169, 209, 229}, {172, 210, 229},
    {174, 211, 230}, {177, 213, 231}, {179, 214, 232}, {182, 215, 232},
    {184, 216, 233}, {187, 218, 234}, {189, 219, 234}, {192, 220, 235},
    {194, 221, 236}, {197, 223, 236}, {199, 224, 237}, {202, 225, 238},
    {204, 226, 239}, {207, 228, 239}, {209, 229, 240}, {210, 230, 240},
    {212, 230, 241}, {213, 231, 241}, {215, 232, 241}, {216, 233, 241},
    {218, 233, 242}, {219, 234, 242}, {221, 235, 242}, {222, 235, 242},
    {224, 236, 243}, {225, 237, 243}, {227, 237, 243}, {228, 238, 244},
    {230, 239, 244}, {231, 240, 244}, {233, 240, 244}, {234, 241, 245},
    {236, 242, 245}, {237, 242, 245}, {239, 243, 245}, {240, 244, 246},
    {242, 245, 246}, {243, 245, 246}, {245, 246, 247}, {246, 247, 247},
    {247, 246, 246}, {247, 245, 244}, {248, 244, 242}, {248, 243, 240},
    {248, 242, 239}, {248, 241, 237}, {249, 240, 235}, {249, 239, 233},
    {249, 238, 231}, {249, 237, 229}, {249, 235, 227}, {250, 234, 225},
    {250, 233, 223}, {250, 232, 222}, {250, 231, 220}, {251, 230, 218},
    {251, 229, 216}, {251, 228, 214}, {251, 227, 212}, {252, 226, 210},
    {252, 224, 208}, {252, 223, 207}, {252, 222, 205}, {253, 221, 203},
    {253, 220, 201}, {253, 219, 199}, {253, 217, 196}, {252, 215, 194},
    {252, 213, 191}, {252, 211, 188}, {251, 208, 185}, {251, 206, 183},
    {251, 204, 180}, {250, 202, 177}, {250, 200, 175}, {249, 198, 172},
    {249, 196, 169}, {249, 194, 167}, {248, 191, 164}, {248, 189, 161},
    {248, 187, 158}, {247, 185, 156}, {247, 183, 153}, {247, 181, 150},
    {246, 179, 148}, {246, 177, 145}, {246, 175, 142}, {245, 172, 139},
    {245, 170, 137}, {245, 168, 134}, {244, 166, 131}, {243, 164, 129},
    {242, 161, 127}, {241, 158, 125}, {240, 156, 123}, {239, 153, 121},
    {238, 150, 119}, {236, 147, 116}, {235, 145, 114}, {234, 142, 112},
    {233, 139, 110}, {232, 137, 108}, {230, 134, 106}, {229, 131, 104},
    {228, 128, 102}, {227, 126, 100}, {226, 123, 98}, {225, 120, 96},
    {223, 118, 94}, {222, 115, 92}, {221, 112, 89}, {220, 110, 87},
    {219, 107, 85}, {218, 104, 83}, {216, 101, 81}, {215, 99, 79},
    {214, 96, 77}, {213, 93, 76}, {211, 90, 74}, {210, 88, 73},
    {208, 85, 72}, {207, 82, 70}, {206, 79, 69}, {204, 76, 68},
    {203, 73, 66}, {201, 71, 65}, {200, 68, 64}, {198, 65, 62},
    {197, 62, 61}, {196, 59, 60}, {194, 56, 58}, {193, 54, 57},
    {191, 51, 56}, {190, 48, 54}, {189, 45, 53}, {187, 42, 52},
    {186, 40, 50}, {184, 37, 49}, {183, 34, 48}, {182, 31, 46},
    {180, 28, 45}, {179, 25, 44}, {177, 24, 43}, {174, 23, 42},
    {171, 22, 42}, {168, 21, 41}, {165, 20, 41}, {162, 19, 40},
    {159, 18, 40}, {156, 17, 39}, {153, 16, 39}, {150, 15, 39},
    {147, 14, 38}, {144, 13, 38}, {141, 12, 37}, {138, 11, 37},
    {135, 10, 36}, {132, 9, 36}, {129, 8, 35}, {127, 8, 35},
    {124, 7, 34}, {121, 6, 34}, {118, 5, 33}, {115, 4, 33},
    {112, 3, 32}, {109, 2, 32}, {106, 1, 31}, {103, 0, 31},
};

// 5x7 glyphs of the printable ASCII characters 32..126: seven rows from the
// top, bit 4 of each row the leftmost pixel.
const unsigned char kFont[95][7] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // space
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},  // !
    {0x0A, 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00},  // "
    {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},  // #
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04},  // $
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},  // %
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D},  // &
    {0x0C, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00},  // '
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02},  // (
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},  // )
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00},  // *
    {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00},  // +
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08},  // ,
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C},  // .
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},  // /
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // :
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},  // ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02},  // <
    {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},  // =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08},  // >
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},  // ?
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E},  // @
    {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11},  // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C},  // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // X
    {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04},  // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // Z
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},  // [
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00},  // backslash
    {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},  // ]
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00},  // ^
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},  // _
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00},  // `
    {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},  // a
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E},  // b
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},  // c
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F},  // d
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},  // e
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08},  // f
    {0x00, 0x00, 0x0F, 0x11, 0x0F, 0x01, 0x0E},  // g
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11},  // h
    {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E},  // i
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C},  // j
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12},  // k
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // l
    {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11},  // m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11},  // n
    {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E},  // o
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10},  // p
    {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01},  // q
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10},  // r
    {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E},  // s
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06},  // t
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D},  // u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04},  // v
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A},  // w
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11},  // x
    {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // y
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F},  // z
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02},  // {
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // |
    {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08},  // }
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00},  // ~
};

}  // namespace

namespace {

// Fills the whole canvas in StartPicture; the panel pixels are all overwritten later, so only the
// margins and gaps keep this colour.
constexpr nuqRgb kBackground = {32, 32, 32};  // around the panels
// Given to a panel pixel whose grid point lies outside the voxels' footprint, as tested by
// nuqGridView::Inside.
constexpr nuqRgb kOutside = {0, 0, 0};        // panel pixels outside the reference
constexpr nuqRgb kWhite = {255, 255, 255};
constexpr nuqRgb kBlack = {0, 0, 0};
// Border in pixels kept on all four sides of the picture; the title starts this far from the top.
constexpr int kMargin = 8;
// Pixels between neighbouring panels and between the panel row and the colour bar.
constexpr int kGap = 8;
// The 7 glyph rows doubled come to 14, so a scale-2 title fills the band exactly.
constexpr int kTitleHeight = 14;  // one line of the font at scale 2
// Cell of one character at scale 1: the 5x7 glyph plus one blank column and one blank row, so n
// characters are 6n - 1 pixels wide (see PictureTextWidth).
constexpr int kGlyphWidth = 6, kGlyphHeight = 8;
// Longest panel side in pixels: below the smallest the planes are too small
// to read, above the largest the file gets large for a quick look.
constexpr float kSmallestPanel = 192, kLargestPanel = 512;
// Fewest pixels between two grid lines, and their nominal spacing in mm.
constexpr float kGridPixels = 6, kGridSpacing = 5;
// Printed in the legend of both pictures; the panel letters come from DirectionLetter, so a +x
// right axis puts R at the right edge.
constexpr char kConvention[] = "neurological view (R on the right)";

// Dot product of two 3-vectors.
float Dot(const float *a, const float *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Cross product c = a x b; c must not share storage with a or b, because c[0] is written before
// a[0] and b[0] are read for c[1].
void Cross(const float *a, const float *b, float *c) {
  c[0] = a[1] * b[2] - a[2] * b[1];
  c[1] = a[2] * b[0] - a[0] * b[2];
  c[2] = a[0] * b[1] - a[1] * b[0];
}

// Index of the largest-magnitude component; ties keep the lower index because the test is strict.
// Example: w = (0.6, -0.8, 0) gives 1.
int DominantAxis(const float *w) {
  int axis = 0;
  for (int k = 1; k < 3; ++k)
    if (std::fabs(w[k]) > std::fabs(w[axis])) axis = k;
  return axis;
}

// Letter of the world direction w, RAS positive, LPI negative.
char DirectionLetter(const float *w) {
  // The dominant axis picks the letter and its sign picks the set. Example: w = (0, 0, -1) gives
  // axis 2, negative, so "LPI"[2] = 'I'.
  const int axis = DominantAxis(w);
  return w[axis] >= 0 ? "RAS"[axis] : "LPI"[axis];
}

// Copies the two panel axes and stores the letters in the order left, right, top, bottom, which is
// the order DrawPanelLabels reads them.
void SetPanelAxes(nuqPicturePanel &panel, const float *right, const float *up) {
  for (int k = 0; k < 3; ++k) {
    panel.right[k] = right[k];
    panel.up[k] = up[k];
  }
  // The letter at each edge names the world direction that points towards that edge, so left and
  // down need the negated axes.
  const float left[3] = {-right[0], -right[1], -right[2]};
  const float down[3] = {-up[0], -up[1], -up[2]};
  panel.letters[0] = DirectionLetter(left);
  panel.letters[1] = DirectionLetter(right);
  panel.letters[2] = DirectionLetter(up);
  panel.letters[3] = DirectionLetter(down);
}

// Scales w to unit length and returns true. A zero, NaN or infinite length returns false with w
// left untouched.
bool Normalise(float *w) {
  const float length = std::sqrt(Dot(w, w));
  // Written as !(length > 0) so that a NaN length fails as well.
  if (!(length > 0) || !std::isfinite(length)) return false;
  for (int k = 0; k < 3; ++k) w[k] /= length;
  return true;
}

// The plane of a 2-D grid, turned to the conventions of the 3-D planes:
// the axis nearest world x (else y) runs across, x pointing right and y
// pointing left (as in the sagittal plane); the other runs up, positive.
bool PlaneOfTwoDimensionalGrid(const nuqImageInfo &info, nuqPicturePanel &panel) {
  // The first two columns of the image-to-world matrix are the world directions of one step along
  // grid i and grid j.
  float a[3], b[3];
  for (int k = 0; k < 3; ++k) {
    a[k] = info.m_fImageToWorld[k][0];
    b[k] = info.m_fImageToWorld[k][1];
  }
  if (!Normalise(a)) return false;
  // Gram-Schmidt step: removing b's component along a makes the two panel axes perpendicular even
  // for a sheared grid, and PixelToWorld and DrawDeformedGrid need that.
  const float along = Dot(a, b);
  for (int k = 0; k < 3; ++k) b[k] -= along * a[k];
  if (!Normalise(b)) return false;
  // Puts the vector dominated by the lower world axis across the panel. Example: a mostly along z
  // and b mostly along x are swapped, so x runs across and z runs up.
  if (DominantAxis(b) < DominantAxis(a)) std::swap(a, b);
  // After orthogonalisation both vectors can have the same dominant axis (a = (0.7, 0.7, 0) with b
  // = (-0.7, 0.7, 0) both tie on x); kNames then yields the generic "plane".
  const int across = DominantAxis(a), upward = DominantAxis(b);
  // Flips a when its sign breaks the convention: across x it must point +x, across y it must point
  // -y. Example: across = 1 with a[1] = 0.9 is flipped to -0.9.
  if ((across == 1) != (a[across] < 0))
    for (float &v : a) v = -v;
  // The upward axis always points to the positive end of its dominant world axis.
  if (b[upward] < 0)
    for (float &v : b) v = -v;
  SetPanelAxes(panel, a, b);
  // Indexed [across][upward]: (x, y) is axial, (x, z) coronal and (y, z) sagittal; the lower-left
  // entries are reached only when the dominant axes are equal.
  static const char *const kNames[3][3] = {
      {"plane", "axial", "coronal"}, {"axial", "plane", "sagittal"}, {"coronal", "sagittal", "plane"}};
  panel.name = kNames[across][upward];
  return true;
}

// Grid window and sampling of the first volume of an image.
struct nuqGridView {
  // Grid sizes, each raised to at least 1, so a 2-D grid has n[2] = 1 and the clamps in Nearest
  // and Linear stay within range.
  int n[3];
  // Copied from the image info; the shown methods do not read it.
  int dimension;
  // Not owned: the image info must outlive the view.
  const nuqImageInfo *info;

  // Only sizes are copied; coordinate mapping always goes through the stored info, so its matrices
  // must not change while the view is in use.
  explicit nuqGridView(const nuqImageInfo &grid) : dimension(grid.m_iDimension), info(&grid) {
    for (int k = 0; k < 3; ++k) n[k] = grid.m_iSize[k] > 0 ? grid.m_iSize[k] : 1;
  }
  // Grid point of a world point.
  void ToGrid(const float *world, float *g) const {
    // WorldToGrid works on a four-component point in place, and its first three components come
    // back as grid coordinates.
    float p[4] = {world[0], world[1], world[2], 0};
    info->WorldToGrid(p);
    for (int k = 0; k < 3; ++k) g[k] = p[k];
  }
  // Inside the voxels' footprint (half a voxel beyond the centres).
  bool Inside(const float *g) const {
    // Example: n = 10 accepts -0.5 <= g < 9.5. The negated form also rejects NaN coordinates.
    for (int k = 0; k < 3; ++k)
      if (!(g[k] >= -0.5f && g[k] < float(n[k]) - 0.5f)) return false;
    return true;
  }
  // Rounds each coordinate half up, clamps it into the grid and builds a linear index with x
  // fastest. Example: n = (10, 20, 5) and g = (3.4, 2.6, 0) give (3, 3, 0), so 3 + 3 * 10 = 33.
  long long Nearest(const float *g) const {
    long long index = 0, stride = 1;
    for (int k = 0; k < 3; ++k) {
      int i = int(std::floor(g[k] + 0.5f));
      i = std::min(std::max(i, 0), n[k] - 1);
      index += stride * i;
      stride *= n[k];
    }
    return index;
  }
  // Trilinear, the coordinates clamped into the grid.
  template <class T>
  float Linear(const T *data, const float *g) const {
    // Clamping first means that points within half a voxel of the border take the edge value.
    // Example: n = 10 and g = 9.3 give i0 = i1 = 9 with w = 0; g = 2.25 gives i0 = 2, i1 = 3, w =
    // 0.25.
    int i0[3], i1[3];
    float w[3];
    for (int k = 0; k < 3; ++k) {
      const float c = std::min(std::max(g[k], 0.0f), float(n[k] - 1));
      i0[k] = int(std::floor(c));
      i1[k] = std::min(i0[k] + 1, n[k] - 1);
      w[k] = c - float(i0[k]);
    }
    // Strides of the x-fastest layout, in long long so that large volumes do not overflow int.
    const long long sx = 1, sy = n[0], sz = (long long)n[0] * n[1];
    float value = 0;
    // Bits 0, 1 and 2 of the corner number choose the high or low neighbour in x, y and z; the
    // weight is the product of the matching linear factors.
    for (int corner = 0; corner < 8; ++corner) {
      const int x = corner & 1 ? i1[0] : i0[0];
      const int y = corner & 2 ? i1[1] : i0[1];
      const int z = corner & 4 ? i1[2] : i0[2];
      const float weight = (corner & 1 ? w[0] : 1 - w[0]) * (corner & 2 ? w[1] : 1 - w[1]) *
                           (corner & 4 ? w[2] : 1 - w[2]);
      if (weight != 0) value += weight * float(data[x * sx + y * sy + z * sz]);
    }
    return value;
  }
};

// Reference grey levels: the 1st to the 99th percentile of the first volume.
struct nuqGreyWindow {
  // The defaults 0 and 1 are kept when the histogram sets nothing, which happens with zero voxels.
  float low = 0, high = 1;
  unsigned char Grey(float value) const {
    // Linear map from [low, high] onto 0..255, rounded and saturated. Example: low 100, high 1100
    // and value 600 give 127.5, which rounds to 128. NaN gives 0.
    const float g = (value - low) * 255.0f / (high - low);
    if (!(g > 0)) return 0;
    if (g >= 255) return 255;
    return (unsigned char)(g + 0.5f);
  }
};

// Builds a 65536-bin histogram of every short value (offset by 32768), then walks it upwards to
// find the 1st and 99th percentiles in one pass, stopping once the high end is found.
nuqGreyWindow MakeGreyWindow(const nuqImageDataT<short> &reference, long long voxels) {
  std::vector<long long> counts(65536, 0);
  const short *data = reference.GetImageData();
  for (long long i = 0; i < voxels; ++i) ++counts[size_t(int(data[i]) + 32768)];
  nuqGreyWindow window;
  const double lowCount = 0.01 * double(voxels), highCount = 0.99 * double(voxels);
  long long seen = 0;
  bool lowSet = false, highSet = false;
  for (int v = 0; v < 65536 && !highSet; ++v) {
    seen += counts[size_t(v)];
    // Low is the first value whose running count exceeds 1 %. Example: 1000 voxels put low at the
    // 11th smallest value and high at the 990th smallest.
    if (!lowSet && double(seen) > lowCount) {
      window.low = float(v - 32768);
      lowSet = true;
    }
    // The seen > 0 test stops the empty prefix of bins from satisfying highCount when that count
    // rounds to zero.
    if (double(seen) >= highCount && seen > 0) {
      window.high = float(v - 32768);
      highSet = true;
    }
  }
  // A flat image, for example every voxel 5, gives low = high = 5; high becomes 6 so that Grey
  // never divides by zero.
  if (!(window.high > window.low)) window.high = window.low + 1;
  return window;
}

// Three significant digits in %g form. Example: 6.17 stays "6.17" and 1234.5 becomes "1.23e+03".
std::string FormatNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

// White text with a black shadow, readable over any pixel.
void DrawLabel(nuqRgbImage &picture, int left, int top, const std::string &text) {
  // The shadow is drawn one pixel down and right before the white text, so the text lies on top of
  // it.
  DrawPictureText(picture, left + 1, top + 1, text, kBlack);
  DrawPictureText(picture, left, top, text, kWhite);
}

void DrawPanelLabels(nuqRgbImage &picture, const nuqPictureLayout &layout) {
  for (const nuqPicturePanel &panel : layout.panels) {
    // The offsets of 2 and 3 are half a 5x7 glyph, which centres the top, bottom, left and right
    // letters on the panel's midlines.
    const int midX = panel.left + panel.width / 2 - 2, midY = panel.top + panel.height / 2 - 3;
    DrawLabel(picture, panel.left + 2, midY, std::string(1, panel.letters[0]));
    // width - 8 leaves the 5-pixel glyph, its shadow and a small gap inside the right edge; the
    // bottom letter uses height - 10 for the 7 rows in the same way.
    DrawLabel(picture, panel.left + panel.width - 8, midY, std::string(1, panel.letters[1]));
    DrawLabel(picture, midX, panel.top + 2, std::string(1, panel.letters[2]));
    DrawLabel(picture, midX, panel.top + panel.height - 10, std::string(1, panel.letters[3]));
    // The plane name goes in the top-left corner, level with the top letter.
    DrawLabel(picture, panel.left + 2, panel.top + 2, panel.name);
  }
}

// The title on one line: at double size when it fits, else at single size,
// shortened with "..." when even that is too wide.
void DrawTitle(nuqRgbImage &picture, const nuqPictureLayout &layout, std::string title) {
  // Width available between the left and right margins.
  const int room = layout.width - 2 * kMargin;
  // A scale-2 title of n characters needs (6n - 1) * 2 pixels. Example: 20 characters need 238.
  if (PictureTextWidth(title, 2) <= room) {
    DrawPictureText(picture, kMargin, layout.titleTop, title, kWhite, 2);
    return;
  }
  // n characters fit at scale 1 when 6n - 1 <= room. Example: room 300 fits 50 characters, so a
  // 60-character title becomes its first 47 characters plus "...".
  const size_t fits = size_t(std::max(0, (room + 1) / kGlyphWidth));
  if (title.size() > fits) title = title.substr(0, fits >= 3 ? fits - 3 : 0) + "...";
  // Shifted down by 4 pixels to sit roughly centred in the 14-pixel title band.
  DrawPictureText(picture, kMargin, layout.titleTop + 4, title, kWhite, 1);
}

// The colour bar with its three tick labels and units; the table runs one
// entry per pixel column.
void DrawColourBar(nuqRgbImage &picture, const nuqPictureLayout &layout, const nuqRgb *table,
                   const std::string labels[3], const std::string &units) {
  // Exactly 256 columns, so the table passed in must hold 256 entries.
  for (int i = 0; i < 256; ++i)
    for (int y = 0; y < kPictureBarHeight; ++y)
      picture.Set(layout.barLeft + i, layout.barTop + y, table[i]);
  // The tick labels start 3 pixels below the bar; MakePictureLayout leaves that same gap when it
  // places the legend.
  const int tickTop = layout.barTop + kPictureBarHeight + 3;
  DrawPictureText(picture, layout.barLeft, tickTop, labels[0], kWhite);
  // The middle label is centred on column 128 and the right label ends at column 256, matching the
  // table's middle and last entries.
  DrawPictureText(picture, layout.barLeft + 128 - PictureTextWidth(labels[1]) / 2, tickTop,
                  labels[1], kWhite);
  DrawPictureText(picture, layout.barLeft + 256 - PictureTextWidth(labels[2]), tickTop, labels[2],
                  kWhite);
  // The units sit 6 pixels right of the bar's end; MakePictureLayout counts that gap in its width.
  DrawPictureText(picture, layout.barLeft + 256 + 6, layout.barTop + 2, units, kWhite);
}

// Grey reference under every panel, the overlay colour of the nearest
// voxel over it. overlay(voxel, colour, opaque) says whether the voxel has
// an overlay and which. Rows are independent: they run in parallel.
template <class Overlay>
void DrawPanels(const nuqImageDataT<short> &reference, const nuqPictureLayout &layout,
                const Overlay &overlay, nuqRgbImage &picture) {
  // Every render recomputes the grid view and the grey window from the reference.
  const nuqGridView view(*reference.GetInfo());
  // The product is formed in long long so that large grids do not overflow int.
  const long long voxels = (long long)view.n[0] * view.n[1] * view.n[2];
  const nuqGreyWindow window = MakeGreyWindow(reference, voxels);
  const short *data = reference.GetImageData();
  for (const nuqPicturePanel &panel : layout.panels) {
    // Each row writes only its own pixels, so rows need no locking. The overlay callable is shared
    // by all rows, and the two defined below only read from it.
    ParallelFor(panel.height, [&](long long row) {
      const int y = panel.top + int(row);
      for (int x = panel.left; x < panel.left + panel.width; ++x) {
        float world[3], g[3];
        panel.PixelToWorld(x, y, world);
        view.ToGrid(world, g);
        nuqRgb out = kOutside;
        // Pixels whose point lies outside the footprint stay kOutside and get no overlay.
        if (view.Inside(g)) {
          // Grey is interpolated, but the overlay takes the nearest voxel, so colours show voxel
          // blocks over a smooth reference.
          const unsigned char grey = window.Grey(view.Linear(data, g));
          out = {grey, grey, grey};
          nuqRgb colour;
          bool opaque = false;
          // opaque starts false for every pixel; only a callback that sets it replaces the grey
          // outright instead of blending.
          if (overlay(view.Nearest(g), colour, opaque))
            out = opaque ? colour : BlendOverlay(grey, colour);
        }
        picture.Set(x, y, out);
      }
    });
  }
}

// Marks the pixels of one segment (pixel coordinates of the picture),
// clipped to the panel.
void MarkSegment(std::vector<char> &marks, int width, const nuqPicturePanel &panel, float x0,
                 float y0, float x1, float y1) {
  // The segment is sampled at whole-pixel steps and each sample that falls inside the panel is
  // marked.
  const float dx = x1 - x0, dy = y1 - y0;
  // A piece that leaves the panel far behind (a folded or huge field) is
  // not drawn: it would cost time and show nothing (and its pixel indices
  // might not fit an int).
  const float far = 4.0f * float(std::max(panel.width, panel.height));
  // The negated test also rejects NaN or infinite lengths.
  if (!(std::fabs(dx) < far && std::fabs(dy) < far)) return;
  const float middleX = float(panel.left) + 0.5f * float(panel.width);
  const float middleY = float(panel.top) + 0.5f * float(panel.height);
  // Only the start point is checked against the panel's middle; the length check above already
  // bounds the end point.
  if (!(std::fabs(x0 - middleX) < far && std::fabs(y0 - middleY) < far)) return;
  // One sample per pixel along the longer direction. Example: dx = 3.2 and dy = -1 give 4 steps
  // and 5 samples, both ends included.
  const int steps = std::max(1, int(std::ceil(std::max(std::fabs(dx), std::fabs(dy)))));
  for (int j = 0; j <= steps; ++j) {
    const float t = float(j) / float(steps);
    const int x = int(std::floor(x0 + dx * t + 0.5f)), y = int(std::floor(y0 + dy * t + 0.5f));
    // Samples outside this panel are skipped one by one, so a line never spills into a
    // neighbouring panel or the margins.
    if (x < panel.left || x >= panel.left + panel.width || y < panel.top ||
        y >= panel.top + panel.height)
      continue;
    // marks uses the picture's row-major layout, one byte per picture pixel.
    marks[size_t(y) * size_t(width) + size_t(x)] = 1;
  }
}

// The reference's grid lines (world coordinates along the panel axes at
// multiples of the grid spacing) moved by the in-plane displacement, drawn
// 2/5 of the way to white. Serial: lines cross and the result must not
// depend on the order of drawing, so pixels are marked first, blended once.
void DrawDeformedGrid(const nuqImageDataT<short> &reference,
                      const nuqImageDataT<float> *components, int count,
                      const nuqPictureLayout &layout, nuqRgbImage &picture) {
  const nuqGridView view(*reference.GetInfo());
  // A missing component stays null and adds no displacement; with a 2-D reference count is 2, so z
  // never moves.
  const float *d[3] = {nullptr, nullptr, nullptr};
  // components must hold count images on the reference grid; RenderDisplacementPicture checks this
  // before calling.
  for (int k = 0; k < count; ++k) d[k] = components[k].GetImageData();
  // One flag per picture pixel; crossings set the same flag again, which is why the blend happens
  // once per pixel at the end.
  std::vector<char> marks(size_t(picture.width) * size_t(picture.height), 0);
  // Both values come from MakePictureLayout, which raises the grid spacing until the lines lie at
  // least kGridPixels apart.
  const float s = layout.pixelSize, spacing = layout.gridSpacing;
  for (const nuqPicturePanel &panel : layout.panels) {
    float normal[3];
    // The panel axes are orthonormal, so right x up completes the basis. Example: axial (1,0,0) x
    // (0,1,0) = (0,0,1).
    Cross(panel.right, panel.up, normal);
    // The world position of the plane along its normal. Rebuilding a point as a*across + b*along +
    // depth*normal keeps it exactly on the panel plane.
    const float depth = Dot(panel.centre, normal);
    const float halfU = 0.5f * float(panel.width) * s, halfV = 0.5f * float(panel.height) * s;
    // Coordinates of the panel centre along its two in-plane axes.
    const float cu = Dot(panel.centre, panel.right), cv = Dot(panel.centre, panel.up);
    for (int family = 0; family < 2; ++family) {
      // family 0: lines of constant u (running up), 1: of constant v.
      const float *across = family == 0 ? panel.right : panel.up;
      const float *along = family == 0 ? panel.up : panel.right;
      const float centreAcross = family == 0 ? cu : cv, centreAlong = family == 0 ? cv : cu;
      const float halfAcross = family == 0 ? halfU : halfV, halfAlong = family == 0 ? halfV : halfU;
      // Lines are numbered by int; a grid placed beyond a kilometre has no
      // meaningful 5 mm lines in float anyway.
      if (!(std::fabs(centreAcross) + halfAcross < 1e6f)) continue;
      // Grid lines sit at whole multiples of the spacing in world coordinates. Example: centre 12,
      // half width 40 and spacing 5 give lines -5 to 10, at -25 to 50 mm.
      const int first = int(std::ceil((centreAcross - halfAcross) / spacing));
      const int last = int(std::floor((centreAcross + halfAcross) / spacing));
      // Samples half a pixel apart, so neighbouring undisplaced samples are close enough for
      // MarkSegment to join.
      const float step = 0.5f * s;
      const int samples = int(std::ceil(2 * halfAlong / step)) + 1;
      for (int line = first; line <= last; ++line) {
        const float a = float(line) * spacing;
        bool previous = false;
        float px = 0, py = 0;
        for (int i = 0; i < samples; ++i) {
          const float b = centreAlong - halfAlong + float(i) * step;
          float world[3], g[3];
          for (int k = 0; k < 3; ++k) world[k] = a * across[k] + b * along[k] + depth * normal[k];
          view.ToGrid(world, g);
          // A sample outside the footprint breaks the line: previous is cleared, so no segment
          // bridges the gap.
          if (!view.Inside(g)) {
            previous = false;
            continue;
          }
          float q[3];
          // The displacement is read at the undisplaced point and added to it; only the first
          // count components contribute.
          for (int k = 0; k < 3; ++k) q[k] = world[k] + (d[k] ? view.Linear(d[k], g) : 0.0f);
          float offset[3];
          for (int k = 0; k < 3; ++k) offset[k] = q[k] - panel.centre[k];
          // The same projection as WorldToPixel without rounding; only the in-plane part of the
          // displaced point survives, so displacement along the normal is not drawn.
          const float x = float(panel.left) + 0.5f * float(panel.width) - 0.5f +
                          Dot(offset, panel.right) / s;
          const float y = float(panel.top) + 0.5f * float(panel.height) - 0.5f -
                          Dot(offset, panel.up) / s;
          // Joins this sample to the previous one when both lie inside the footprint.
          if (previous) MarkSegment(marks, picture.width, panel, px, py, x, y);
          previous = true;
          px = x;
          py = y;
        }
      }
    }
  }
  // Blends each marked pixel exactly once, 2/5 of the way to white and rounded. Example: channel 0
  // becomes 102 and channel 100 becomes (300 + 512) / 5 = 162.
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      if (!marks[size_t(y) * size_t(picture.width) + size_t(x)]) continue;
      nuqRgb c = picture.Get(x, y);
      for (unsigned char &v : c) v = (unsigned char)((3 * int(v) + 2 * 255 + 2) / 5);
      picture.Set(x, y, c);
    }
}

// Shared start of both renders: rejects an empty reference, builds the layout and creates a canvas
// of the layout's size filled with kBackground. On failure, reason holds the message.
bool StartPicture(const nuqImageDataT<short> &reference, nuqPictureLayout &layout,
                  nuqRgbImage &picture, std::string &reason) {
  if (reference.IsEmpty()) {
    reason = "the reference image has no voxels";
    return false;
  }
  if (!MakePictureLayout(*reference.GetInfo(), layout, reason)) return false;
  picture.Create(layout.width, layout.height, kBackground);
  return true;
}

// Only the three sizes are compared, so images with the same sizes but a different geometry pass;
// an empty image always fails.
bool SameGrid(const nuqImageDataT<short> &reference, const nuqImageDataT<float> &image) {
  const int *a = reference.GetSizeArray(), *b = image.GetSizeArray();
  return !image.IsEmpty() && a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

}  // namespace

// Sets the size and fills every pixel with fill; the buffer holds 3 bytes per pixel in row-major
// order.
void nuqRgbImage::Create(int w, int h, nuqRgb fill) {
  width = w;
  height = h;
  pixels.resize(size_t(w) * size_t(h) * 3);
  for (size_t i = 0; i < pixels.size(); i += 3)
    for (int c = 0; c < 3; ++c) pixels[i + size_t(c)] = fill[size_t(c)];
}

// x and y must lie inside the image; unlike Set, Get does not check them.
nuqRgb nuqRgbImage::Get(int x, int y) const {
  const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
  return {pixels[i], pixels[i + 1], pixels[i + 2]};
}

void nuqRgbImage::Set(int x, int y, nuqRgb colour) {
  // Coordinates off the image are dropped silently, which lets text, labels, swatches and the bar
  // clip at the edges without checks.
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
  for (int c = 0; c < 3; ++c) pixels[i + size_t(c)] = colour[size_t(c)];
}

// Both tables hold 256 entries, as DrawColourBar and the Entry functions require.
const nuqRgb *GetViridisColourMap() { return kViridis; }
const nuqRgb *GetDivergingColourMap() { return kDiverging; }

// Linear index from 0 to maximum, rounded and saturated to 0..255. Example: value 3 with maximum
// 10 gives 76.5, which becomes 77. Negative or NaN values, and a maximum that is not positive,
// give 0.
int SequentialEntry(float value, float maximum) {
  if (!(maximum > 0)) return 0;
  const float t = value / maximum * 255.0f;
  if (!(t > 0)) return 0;
  if (t >= 255) return 255;
  return int(t + 0.5f);
}

// Maps log2(determinant) from [-logRange, +logRange] onto 0..255, so 1 lands on 128 (from 127.5).
// Example: logRange 1 gives 0.5 -> 0, 2 -> 255 and 1.5 -> 202. Determinants that are not positive
// return 0, and the caller colours those separately.
int DivergingEntry(float determinant, float logRange) {
  if (!(determinant > 0)) return 0;
  const float t = (std::log2(determinant) / logRange + 1.0f) * 0.5f * 255.0f;
  if (!(t > 0)) return 0;
  if (t >= 255) return 255;
  return int(t + 0.5f);
}

// Three parts grey to five parts colour, rounded. Example: grey 80 and channel 200 give (240 +
// 1000 + 4) / 8 = 155.
nuqRgb BlendOverlay(unsigned char grey, nuqRgb colour) {
  nuqRgb out;
  for (size_t c = 0; c < 3; ++c) out[c] = (unsigned char)((3 * int(grey) + 5 * int(colour[c]) + 4) / 8);
  return out;
}

// Pixel centres are spaced symmetrically around the panel centre. Example: width 4 puts the first
// column at u = -1.5 * pixelSize. v grows upward while rows grow downward, hence the reversed
// sign.
void nuqPicturePanel::PixelToWorld(int column, int row, float *world) const {
  const float s = pixelSize;
  const float u = (float(column - left) + 0.5f - 0.5f * float(width)) * s;
  const float v = (0.5f * float(height) - float(row - top) - 0.5f) * s;
  for (int k = 0; k < 3; ++k) world[k] = centre[k] + u * right[k] + v * up[k];
}

// The inverse of PixelToWorld, rounded to the nearest pixel; column and row are written even when
// the point is outside, and the result tells whether it lies within the panel.
bool nuqPicturePanel::WorldToPixel(const float *world, int &column, int &row) const {
  float offset[3];
  for (int k = 0; k < 3; ++k) offset[k] = world[k] - centre[k];
  const float x = Dot(offset, right) / pixelSize + 0.5f * float(width) - 0.5f;
  const float y = 0.5f * float(height) - 0.5f - Dot(offset, up) / pixelSize;
  column = left + int(std::floor(x + 0.5f));
  row = top + int(std::floor(y + 0.5f));
  return column >= left && column < left + width && row >= top && row < top + height;
}

bool MakePictureLayout(const nuqImageInfo &reference, nuqPictureLayout &layout,
                       std::string &reason) {
  // Resets every field, so no panels from an earlier layout remain when this layout is reused.
  layout = nuqPictureLayout();
  const int dimension = reference.m_iDimension;
  if (dimension < 2 || dimension > 4) {
    reason = "a picture needs a 2-D, 3-D or 4-D reference image, this one is " +
             std::to_string(dimension) + "-D";
    return false;
  }
  // A 4-D reference uses only its first three axes; a 2-D reference uses two.
  const int spatial = std::min(dimension, 3);
  float smallest = 0;
  // smallest ends as the finest voxel spacing; a zero, negative, NaN or infinite spacing rejects
  // the image.
  for (int k = 0; k < spatial; ++k) {
    const float s = reference.m_fSpacing[k];
    if (!(s > 0) || !std::isfinite(s)) {
      reason = "the reference image has no usable voxel spacing";
      return false;
    }
    smallest = k == 0 ? s : std::min(smallest, s);
  }

  // Corners of the voxels' footprint in world space; a 2-D grid is flat.
  const nuqGridView view(reference);
  float corners[8][3];
  for (int c = 0; c < 8; ++c) {
    // Corners of the footprint, half a voxel beyond the outer centres; a 2-D grid keeps z at 0, so
    // corners 4 to 7 repeat corners 0 to 3.
    float p[4] = {c & 1 ? float(view.n[0]) - 0.5f : -0.5f, c & 2 ? float(view.n[1]) - 0.5f : -0.5f,
                  spatial < 3 ? 0.0f : (c & 4 ? float(view.n[2]) - 0.5f : -0.5f), 0};
    reference.GridToWorld(p);
    for (int k = 0; k < 3; ++k) corners[c][k] = p[k];
  }
  // The panels share the centre of the corners' axis-aligned box in world space, which puts all
  // three planes through the middle of the volume.
  float centre[3];
  for (int k = 0; k < 3; ++k) {
    float low = corners[0][k], high = corners[0][k];
    for (const float *corner : corners) {
      low = std::min(low, corner[k]);
      high = std::max(high, corner[k]);
    }
    centre[k] = 0.5f * (low + high);
  }

  // A 2-D grid gets one panel in its own plane; a 3-D grid gets fixed world-aligned axial, coronal
  // and sagittal panels.
  if (spatial < 3) {
    nuqPicturePanel panel;
    if (!PlaneOfTwoDimensionalGrid(reference, panel)) {
      reason = "the reference image has a degenerate grid-to-world matrix";
      return false;
    }
    layout.panels.push_back(panel);
  } else {
    // Right and up axes of each panel; the sagittal right axis is -y, so DirectionLetter puts P at
    // its right edge and A at its left.
    static const float kAxes[3][2][3] = {{{1, 0, 0}, {0, 1, 0}},   // axial
                                         {{1, 0, 0}, {0, 0, 1}},   // coronal
                                         {{0, -1, 0}, {0, 0, 1}}};  // sagittal
    static const char *const kNames[3] = {"axial", "coronal", "sagittal"};
    for (int i = 0; i < 3; ++i) {
      nuqPicturePanel panel;
      panel.name = kNames[i];
      SetPanelAxes(panel, kAxes[i][0], kAxes[i][1]);
      layout.panels.push_back(panel);
    }
  }

  // Half extents of each panel around the centre, in mm.
  std::vector<float> halfU, halfV;
  float longest = 0;
  // Each half extent is the largest projection of any corner onto the panel axis, so the panel
  // covers the whole footprint however the grid is rotated.
  for (nuqPicturePanel &panel : layout.panels) {
    for (int k = 0; k < 3; ++k) panel.centre[k] = centre[k];
    float hu = 0, hv = 0;
    for (const float *corner : corners) {
      const float offset[3] = {corner[0] - centre[0], corner[1] - centre[1], corner[2] - centre[2]};
      hu = std::max(hu, std::fabs(Dot(offset, panel.right)));
      hv = std::max(hv, std::fabs(Dot(offset, panel.up)));
    }
    halfU.push_back(hu);
    halfV.push_back(hv);
    longest = std::max(longest, 2 * std::max(hu, hv));
  }
  // Rejects a footprint that projects to nothing, or to a NaN or infinite size, since the pixel
  // size below divides by it.
  if (!(longest > 0) || !std::isfinite(longest)) {
    reason = "the reference image has no extent in world space";
    return false;
  }

  // Square pixels no coarser than the finest spacing (or than the grid
  // needs), the panels kept between the smallest and largest sizes.
  float s = std::min(smallest, kGridSpacing / kGridPixels);
  if (longest / s > kLargestPanel) s = longest / kLargestPanel;
  if (longest / s < kSmallestPanel) s = longest / kSmallestPanel;
  layout.pixelSize = s;
  // The spacing starts at 5 mm and doubles until lines lie at least 6 pixels apart. Example: s =
  // 1.17 gives 4.27 pixels, so it becomes 10 mm.
  layout.gridSpacing = kGridSpacing;
  while (layout.gridSpacing / s < kGridPixels) layout.gridSpacing *= 2;

  layout.titleTop = kMargin;
  // Panels start below the margin, the title band and one gap: 8 + 14 + 8 = 30.
  const int panelTop = kMargin + kTitleHeight + kGap;
  int x = kMargin, rowHeight = 0;
  for (size_t i = 0; i < layout.panels.size(); ++i) {
    nuqPicturePanel &panel = layout.panels[i];
    panel.pixelSize = s;
    // The small subtraction keeps a size that is a whole number of pixels, up to float error, from
    // gaining a pixel. Example: 307.0001 becomes 307.
    panel.width = std::max(1, int(std::ceil(2 * halfU[i] / s - 1e-3f)));
    panel.height = std::max(1, int(std::ceil(2 * halfV[i] / s - 1e-3f)));
    panel.left = x;
    panel.top = panelTop;
    // All panels sit side by side in one row; x ends one gap past the last panel.
    x += panel.width + kGap;
    rowHeight = std::max(rowHeight, panel.height);
  }
  layout.barLeft = kMargin;
  // Below the tallest panel, one gap and 2 more pixels.
  layout.barTop = panelTop + rowHeight + kGap + 2;
  // Leaves room under the bar for the 3-pixel tick gap, one text line and 6 pixels of space before
  // the legend.
  layout.legendTop = layout.barTop + kPictureBarHeight + 3 + kGlyphHeight + 6;
  layout.height = layout.legendTop + kGlyphHeight + kMargin;
  // Room for the bar, its units and the folding swatch, and for the legend.
  const int barRow = 256 + 6 + PictureTextWidth("det J") + 12 + kPictureBarHeight + 4 +
                     PictureTextWidth("det J <= 0");
  const int legend =
      PictureTextWidth(std::string(kConvention) + ", grid every " +
                       FormatNumber(layout.gridSpacing) + " mm");
  // Wide enough for both the panel row (minus its trailing gap) and the bar row or legend, plus
  // the right margin.
  layout.width = std::max(x - kGap, kMargin + std::max(barRow, legend)) + kMargin;
  return true;
}

bool RenderDisplacementPicture(const nuqImageDataT<short> &reference,
                               const nuqImageDataT<float> *components,
                               const nuqImageDataT<float> &magnitude, const std::string &title,
                               nuqRgbImage &picture, std::string &reason) {
  nuqPictureLayout layout;
  if (!StartPicture(reference, layout, picture, reason)) return false;
  // One displacement component per spatial axis, at most three; components must point to at least
  // this many images.
  const int count = std::min(reference.GetDimension(), 3);
  // The magnitude and every component must have the reference's sizes, since all are indexed with
  // the reference's voxel numbers.
  bool matching = SameGrid(reference, magnitude);
  for (int k = 0; k < count; ++k) matching = matching && SameGrid(reference, components[k]);
  if (!matching) {
    reason = "the displacement images do not match the reference grid";
    return false;
  }
  const nuqGridView view(*reference.GetInfo());
  const long long voxels = (long long)view.n[0] * view.n[1] * view.n[2];
  const float *values = magnitude.GetImageData();
  float low = 0, high = 0;
  bool any = false;
  // Range over finite magnitudes only; with none, any stays false and the title says "none".
  for (long long i = 0; i < voxels; ++i) {
    const float v = values[i];
    if (!std::isfinite(v)) continue;
    low = any ? std::min(low, v) : v;
    high = any ? std::max(high, v) : v;
    any = true;
  }
  const nuqRgb *table = GetViridisColourMap();
  DrawPanels(reference, layout,
             [&](long long voxel, nuqRgb &colour, bool &) {
               const float v = values[voxel];
               if (!std::isfinite(v)) return false;
               // The colour scale runs from 0 to high and low is not used, so magnitudes at or
               // below 0 take entry 0; if high is not positive, every voxel takes entry 0.
               colour = table[SequentialEntry(v, high)];
               return true;
             },
             picture);
  // The grid goes over the coloured panels and under the labels, so the letters stay readable.
  DrawDeformedGrid(reference, components, count, layout, picture);
  DrawPanelLabels(picture, layout);
  const std::string range =
      any ? "|d| min " + FormatNumber(low) + " max " + FormatNumber(high) + " mm" : "|d| none";
  DrawTitle(picture, layout, title.empty() ? range : title + "  " + range);
  // Tick labels 0, high/2 and high match SequentialEntry's linear scale at columns 0, 128 and 256.
  const std::string labels[3] = {"0", FormatNumber(0.5 * high), FormatNumber(high)};
  DrawColourBar(picture, layout, table, labels, "mm");
  DrawPictureText(picture, kMargin, layout.legendTop,
                  std::string(kConvention) + ", grid every " + FormatNumber(layout.gridSpacing) +
                      " mm",
                  kWhite);
  return true;
}

// shown, when given, has one byte per voxel, and zero hides that voxel from both the range and the
// overlay.
bool RenderJacobianPicture(const nuqImageDataT<short> &reference,
                           const nuqImageDataT<float> &determinant,
                           const std::vector<unsigned char> *shown, const std::string &title,
                           nuqRgbImage &picture, std::string &reason) {
  nuqPictureLayout layout;
  if (!StartPicture(reference, layout, picture, reason)) return false;
  const nuqGridView view(*reference.GetInfo());
  const long long voxels = (long long)view.n[0] * view.n[1] * view.n[2];
  // A mask shorter than the voxel count is rejected, because it is indexed by every voxel number.
  if (!SameGrid(reference, determinant) || (shown && (long long)shown->size() < voxels)) {
    reason = "the Jacobian image does not match the reference grid";
    return false;
  }
  const float *values = determinant.GetImageData();
  // logRange starts at log2(1.1), so the bar spans at least 1/1.1 to 1.1 even for a nearly rigid
  // field.
  float low = 0, high = 0, logRange = std::log2(1.1f);
  bool any = false;
  for (long long i = 0; i < voxels; ++i) {
    const float v = values[i];
    if ((shown && !(*shown)[size_t(i)]) || !std::isfinite(v)) continue;
    low = any ? std::min(low, v) : v;
    high = any ? std::max(high, v) : v;
    any = true;
    // Grows to the largest |log2 v| among the shown, finite and positive determinants.
    if (v > 0) logRange = std::max(logRange, std::fabs(std::log2(v)));
  }
  // Capped at 2, so the bar spans at most 0.25 to 4; determinants beyond that saturate at the end
  // colours.
  logRange = std::min(logRange, 2.0f);
  const nuqRgb *table = GetDivergingColourMap();
  DrawPanels(reference, layout,
             [&](long long voxel, nuqRgb &colour, bool &opaque) {
               const float v = values[voxel];
               if ((shown && !(*shown)[size_t(voxel)]) || !std::isfinite(v)) return false;
               // Folding (det J <= 0) replaces the grey with an opaque kFoldingColour instead of
               // blending.
               if (v <= 0) {
                 colour = kFoldingColour;
                 opaque = true;
               } else {
                 colour = table[DivergingEntry(v, logRange)];
               }
               return true;
             },
             picture);
  DrawPanelLabels(picture, layout);
  const std::string range =
      any ? "det J min " + FormatNumber(low) + " max " + FormatNumber(high) : "det J none";
  DrawTitle(picture, layout, title.empty() ? range : title + "  " + range);
  // Tick labels sit at the ends and middle of the logarithmic scale. Example: logRange 1 gives
  // "0.5", "1" and "2".
  const std::string labels[3] = {FormatNumber(std::exp2(-logRange)), "1",
                                 FormatNumber(std::exp2(logRange))};
  DrawColourBar(picture, layout, table, labels, "det J");
  // The same offsets that MakePictureLayout sums into barRow, which leaves room for the swatch and
  // its label.
  const int swatch = layout.barLeft + 256 + 6 + PictureTextWidth("det J") + 12;
  for (int y = 0; y < kPictureBarHeight; ++y)
    for (int x = 0; x < kPictureBarHeight; ++x)
      picture.Set(swatch + x, layout.barTop + y, kFoldingColour);
  DrawPictureText(picture, swatch + kPictureBarHeight + 4, layout.barTop + 2, "det J <= 0",
                  kWhite);
  DrawPictureText(picture, kMargin, layout.legendTop, kConvention, kWhite);
  return true;
}

void DrawPictureText(nuqRgbImage &picture, int left, int top, const std::string &text,
                     nuqRgb colour, int scale) {
  int x = left;
  for (const char ch : text) {
    const int code = (unsigned char)ch;
    // Characters outside 32..126 are drawn with the '?' glyph.
    const unsigned char *glyph = kFont[(code >= 32 && code <= 126 ? code : '?') - 32];
    for (int row = 0; row < 7; ++row)
      for (int column = 0; column < 5; ++column) {
        // Bit 4 is the leftmost column, so column c tests bit 4 - c; each set bit becomes a scale
        // x scale block.
        if (!(glyph[row] >> (4 - column) & 1)) continue;
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx)
            picture.Set(x + column * scale + dx, top + row * scale + dy, colour);
      }
    // Advances 6 * scale pixels, leaving one blank glyph column between characters.
    x += kGlyphWidth * scale;
  }
}

// n characters are 6n - 1 columns wide with no trailing gap, times the scale. Example: "det J" is
// 29 pixels wide at scale 1; empty text is 0.
int PictureTextWidth(const std::string &text, int scale) {
  return text.empty() ? 0 : (int(text.size()) * kGlyphWidth - 1) * scale;
}
