// key_table.h - keys as a user presses them, and the character the program's
// keyboard routine gets for each: one table for the window and for the page
#pragma once

#include <vector>

namespace testkit {

// The modifiers as X's key state holds them (ShiftMask, ControlMask, Mod1Mask).
constexpr unsigned SHIFT = 1, CONTROL = 4, ALT = 8;

struct Key {
    const char* name;
    const char* keysym; // X's name of the key's symbol
    unsigned modifiers; // held with it, as above
    const char* key;    // the browser's KeyboardEvent.key
    const char* code;   // and .code
    int keyCode;        // and the Windows virtual key code Chromium is given
    int character;      // what the program gets: XLookupString's character
    int presses = 1;    // held down for this many (X sends a press for each repeat)
};

constexpr int ESCAPE = 27;

// With Control, X gives a character from '@' to '~', and the space, less 0x60
// or 0x40 (a control code); '2' is NUL, '3' to '7' are 27 to 31, '8' is DEL
// and '/' is 31; every other key its own character. Alt changes nothing.
inline const std::vector<Key>& keys() {
    static const std::vector<Key> table = {
        {"a", "a", 0, "a", "KeyA", 65, 'a'},
        {"shift_a", "a", SHIFT, "A", "KeyA", 65, 'A'},
        {"ctrl_a", "a", CONTROL, "a", "KeyA", 65, 1},
        {"ctrl_shift_a", "a", CONTROL | SHIFT, "A", "KeyA", 65, 1},
        {"ctrl_z", "z", CONTROL, "z", "KeyZ", 90, 26},
        {"ctrl_at", "at", CONTROL | SHIFT, "@", "Digit2", 50, 0},
        {"ctrl_space", "space", CONTROL, " ", "Space", 32, 0},
        {"ctrl_backslash", "backslash", CONTROL, "\\", "Backslash", 220, 28},
        {"ctrl_bracketright", "bracketright", CONTROL, "]", "BracketRight", 221, 29},
        {"ctrl_caret", "asciicircum", CONTROL | SHIFT, "^", "Digit6", 54, 30},
        {"ctrl_underscore", "underscore", CONTROL | SHIFT, "_", "Minus", 189, 31},
        {"ctrl_grave", "grave", CONTROL, "`", "Backquote", 192, 0},
        {"ctrl_2", "2", CONTROL, "2", "Digit2", 50, 0},
        {"ctrl_4", "4", CONTROL, "4", "Digit4", 52, 28},
        {"ctrl_7", "7", CONTROL, "7", "Digit7", 55, 31},
        {"ctrl_8", "8", CONTROL, "8", "Digit8", 56, 127},
        {"ctrl_slash", "slash", CONTROL, "/", "Slash", 191, 31},
        {"ctrl_1", "1", CONTROL, "1", "Digit1", 49, '1'},
        {"ctrl_9", "9", CONTROL, "9", "Digit9", 57, '9'},
        {"ctrl_semicolon", "semicolon", CONTROL, ";", "Semicolon", 186, ';'},
        {"ctrl_comma", "comma", CONTROL, ",", "Comma", 188, ','},
        {"ctrl_equal", "equal", CONTROL, "=", "Equal", 187, '='},
        {"ctrl_apostrophe", "apostrophe", CONTROL, "'", "Quote", 222, '\''},
        {"alt_a", "a", ALT, "a", "KeyA", 65, 'a'},
        {"held_b", "b", 0, "b", "KeyB", 66, 'b', 3},
        {"held_ctrl_c", "c", CONTROL, "c", "KeyC", 67, 3, 3},
        {"alt_semicolon", "semicolon", ALT, ";", "Semicolon", 186, ';'},
        {"enter", "Return", 0, "Enter", "Enter", 13, 13},
        {"backspace", "BackSpace", 0, "Backspace", "Backspace", 8, 8},
        {"tab", "Tab", 0, "Tab", "Tab", 9, 9},
        {"delete", "Delete", 0, "Delete", "Delete", 46, 127},
        // These end the program, as Escape does.
        {"escape", "Escape", 0, "Escape", "Escape", 27, ESCAPE},
        {"shift_escape", "Escape", SHIFT, "Escape", "Escape", 27, ESCAPE},
        {"ctrl_escape", "Escape", CONTROL, "Escape", "Escape", 27, ESCAPE},
        {"alt_escape", "Escape", ALT, "Escape", "Escape", 27, ESCAPE},
        {"ctrl_bracketleft", "bracketleft", CONTROL, "[", "BracketLeft", 219, ESCAPE},
        {"ctrl_3", "3", CONTROL, "3", "Digit3", 51, ESCAPE},
        {"ctrl_braceleft", "braceleft", CONTROL | SHIFT, "{", "BracketLeft", 219, ESCAPE},
    };
    return table;
}

} // namespace testkit
