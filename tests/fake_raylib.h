// A recording stand-in for the graphics library, for testing the program's
// logic in-process: it answers mouse queries from a script and records every
// call the program makes.
#pragma once

#include "raylib.h"

#include <string>
#include <vector>

namespace fake {

struct Call {
    std::string name;
    int x = 0, y = 0, w = 0, h = 0;  // InitWindow: w, h; SetTargetFPS: x; DrawRectangle: all
    Color color = {0, 0, 0, 0};
    std::string text;
};

struct Library {
    bool windowOpens = true;
    int framesBeforeClose = 0;  // WindowShouldClose answers false this many times
    int mouseX = 0, mouseY = 0;
    bool buttonDown[8] = {};
    std::vector<Call> calls;
};

extern Library lib;
void reset();

}  // namespace fake
