// The orientation codes of a placed source (quarter turns clockwise, plus 4
// when mirrored) after a rotate or flip edit, and their exchange with the
// rotation and flip of a FrameModifier. Shared by the scene's edits and its
// source slots.
#pragma once

#include <array>
#include <cstdint>

namespace FrameModifierOrientation {

// Indexed by the current orientation (only its three low bits count).
inline constexpr std::array<int32_t, 8> kRotateClockwise{1, 2, 3, 0, 5, 6, 7, 4};
inline constexpr std::array<int32_t, 8> kRotateCounterClockwise{3, 0, 1, 2, 7, 4, 5, 6};
inline constexpr std::array<int32_t, 8> kFlipHorizontally{4, 7, 6, 5, 0, 3, 2, 1};
inline constexpr std::array<int32_t, 8> kFlipVertically{6, 5, 4, 7, 2, 1, 0, 3};

// A half turn is written as flip both, so only rotations 0 and 1 appear.
inline constexpr std::array<int32_t, 8> kRotationOf{0, 1, 0, 1, 0, 1, 0, 1};
inline constexpr std::array<int32_t, 8> kFlipOf{0, 3, 3, 0, 1, 1, 2, 2};

// [rotation][flip]; values outside 0 .. 2 count as 3.
inline constexpr std::array<std::array<int32_t, 4>, 4> kOrientationOf{{
    {0, 4, 6, 2},
    {3, 5, 7, 1},
    {2, 6, 4, 0},
    {1, 7, 5, 3},
}};

inline int32_t After(const std::array<int32_t, 8>& table, int32_t orientation)
{
    return table[static_cast<uint32_t>(orientation) & 7u];
}

inline int32_t FromRotationAndFlip(int32_t rotation, int32_t flip)
{
    const auto index = [](int32_t v) { return v >= 0 && v <= 2 ? v : 3; };
    return kOrientationOf[index(rotation)][index(flip)];
}

} // namespace FrameModifierOrientation
