// The placement of one source in a scene as commands and scene files speak it:
// z-order, target corners as output fractions, the source rectangle in source
// pixels, rotation and flip. Plain values; a scene slot owns its modifier.
#pragma once

#include <cstdint>

// Corners of the target rectangle, as fractions of the output (x right, y down).
class FrameLayout {
public:
    double GetX0() const { return x0; }
    void SetX0(double value) { x0 = value; }
    double GetY0() const { return y0; }
    void SetY0(double value) { y0 = value; }
    double GetX1() const { return x1; }
    void SetX1(double value) { x1 = value; }
    double GetY1() const { return y1; }
    void SetY1(double value) { y1 = value; }

private:
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
};

// The source rectangle, in source pixels.
class FrameCrop {
public:
    int32_t GetX0() const { return x0; }
    void SetX0(int32_t value) { x0 = value; }
    int32_t GetY0() const { return y0; }
    void SetY0(int32_t value) { y0 = value; }
    int32_t GetWidth() const { return width; }
    void SetWidth(int32_t value) { width = value; }
    int32_t GetHeight() const { return height; }
    void SetHeight(int32_t value) { height = value; }

private:
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// 0, 1, 2, 3 quarter turns clockwise (the protocol's value minus 1).
class FrameRotation {
public:
    int32_t GetType() const { return type; }
    void SetType(int32_t value) { type = value; }

private:
    int32_t type = 0;
};

// 0 none, 1 horizontal, 2 vertical, 3 both (the protocol's value minus 1).
class FrameFlip {
public:
    int32_t GetType() const { return type; }
    void SetType(int32_t value) { type = value; }

private:
    int32_t type = 0;
};

class FrameModifier {
public:
    int32_t GetZorder() const { return zorder; }
    void SetZorder(int32_t value) { zorder = value; }
    FrameLayout GetLayout() const { return layout; }
    void SetLayout(const FrameLayout& value) { layout = value; }
    FrameCrop GetCrop() const { return crop; }
    void SetCrop(const FrameCrop& value) { crop = value; }
    FrameRotation GetRotation() const { return rotation; }
    void SetRotation(const FrameRotation& value) { rotation = value; }
    FrameFlip GetFlip() const { return flip; }
    void SetFlip(const FrameFlip& value) { flip = value; }

private:
    int32_t zorder = 0;
    FrameLayout layout;
    FrameCrop crop;
    FrameRotation rotation;
    FrameFlip flip;
};
