#pragma once

// The window as both front-ends build it: one table, read by the Qt window
// (app/qt/Unit1.cpp) and by the Win32 one (app/win32/Unit1.cpp). Positions are pixels
// relative to the parent's client area, as the form designer placed them.

#include <cstddef>
#include <string_view>

namespace layout {

enum class ControlKind { Label, Edit, Button, GroupBox };

struct Control {
    const char* name;   // also the Qt object name
    ControlKind kind;
    const char* parent; // the form's name, or a group box's
    int left, top, width, height;
    const char* text;   // caption, or the edit box's starting text
    // Labels grow with their text when the font needs more room than the
    // designer gave them, so no caption is ever cut; other controls keep
    // their size.
};

struct Form {
    const char* name;
    const char* caption;
    int left, top;
    int outerWidth, outerHeight;   // with frame and caption, as CreateWindow takes it
    int clientWidth, clientHeight; // inside them, as Qt's resize() takes it
    const char* fontFamily;
    int fontPoints;
};

inline constexpr Form kForm1{"Form1", "Form1", 192, 107, 208, 186, 200, 159, "MS Sans Serif", 8};

// In creation order, which is also the Tab order of the controls that take
// the focus (edit boxes and buttons): Edit1, Button1, Edit2, Button2, Button3.
// A parent comes before its children.
inline constexpr Control kForm1Controls[] = {
    {"Label1", ControlKind::Label, "Form1", 8, 16, 48, 13, "COM port:"},
    {"Edit1", ControlKind::Edit, "Form1", 64, 8, 41, 21, "0"},
    {"Button1", ControlKind::Button, "Form1", 112, 8, 75, 25, "Open"},
    {"GroupBox1", ControlKind::GroupBox, "Form1", 8, 40, 185, 81, "Set User Data"},
    {"Label2", ControlKind::Label, "GroupBox1", 8, 24, 26, 13, "Data:"},
    {"Edit2", ControlKind::Edit, "GroupBox1", 40, 24, 137, 21, ""},
    {"Button2", ControlKind::Button, "GroupBox1", 88, 48, 89, 25, "Set Data"},
    {"Button3", ControlKind::Button, "Form1", 8, 128, 185, 25, "Get Data"},
};

// The labels and the boxes they name, for screen readers: Qt sets them as
// buddies; Win32 takes the static just before a box in Z order as its name,
// which the table's order gives.
struct Buddy {
    const char* label;
    const char* edit;
};
inline constexpr Buddy kForm1Buddies[] = {{"Label1", "Edit1"}, {"Label2", "Edit2"}};

// A length of the table (pixels at 96 per inch) at `dpi` pixels per inch,
// rounded to the nearest pixel as MulDiv does.
constexpr int scaled(int pixelsAt96, int dpi)
{
    const long long product = static_cast<long long>(pixelsAt96) * dpi;
    return static_cast<int>(product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96));
}

constexpr bool takesFocus(ControlKind kind) { return kind == ControlKind::Edit || kind == ControlKind::Button; }

// The row of `name`, or nullptr.
constexpr const Control* find(std::string_view name)
{
    for (const Control& control : kForm1Controls)
        if (name == control.name)
            return &control;
    return nullptr;
}

struct Point {
    int x, y;
};

// Where a row sits in the form's client area (pixels at 96 per inch): its
// place plus that of every group box it is in. Win32 group boxes are no
// containers, so the Win32 window places their children this way.
constexpr Point formPosition(const Control& row)
{
    Point at{row.left, row.top};
    for (const Control* parent = find(row.parent); parent != nullptr; parent = find(parent->parent)) {
        at.x += parent->left;
        at.y += parent->top;
    }
    return at;
}

} // namespace layout
