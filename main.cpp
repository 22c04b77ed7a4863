// Pixmarl: a drawing toy. Hold the left mouse button to stamp black squares,
// the right one to erase; Escape or the close button ends the run.
#include "raylib.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// Cursor position sampled at the start of each painter step.
int curMouseX = 0;
int curMouseY = 0;

// Results of the colour pickers.
int randomNumber = 0;
char colorContainer[10] = {};
Color color = {0, 0, 0, 0};

namespace {

const int screenWidth = 1280;
const int screenHeight = 720;
const Color background = RAYWHITE;
const int inkSize = 10;
const int eraserSize = 20;

struct PaletteEntry {
    const char *name;
    Color value;
};

const PaletteEntry palette[9] = {
    {"BLUE", BLUE}, {"GOLD", GOLD},     {"RED", RED},       {"ORANGE", ORANGE}, {"YELLOW", YELLOW},
    {"GREEN", GREEN}, {"PINK", PINK}, {"PURPLE", PURPLE}, {"BLACK", BLACK},
};

// Reseeds from the calendar second on purpose: calls within one second agree.
int drawPaletteIndex() {
    srand(static_cast<unsigned>(time(nullptr)));
    return rand() % 9;
}

}  // namespace

// Stamps ink under the cursor while the left button is held and erases while
// the right one is; with both held the eraser is drawn last and wins.
void createBlock() {
    curMouseX = GetMouseX();
    curMouseY = GetMouseY();
    if (IsMouseButtonDown(MOUSE_BUTTON_LEFT)) DrawRectangle(curMouseX, curMouseY, inkSize, inkSize, BLACK);
    if (IsMouseButtonDown(MOUSE_BUTTON_RIGHT))
        DrawRectangle(curMouseX, curMouseY, eraserSize, eraserSize, background);
}

// The colour pickers: the program's palette helpers, kept for its callers;
// the frame loop does not use them.

// Picks a palette colour and leaves its name in colorContainer.
void randomiser() {
    randomNumber = drawPaletteIndex();
    const char *name = palette[randomNumber].name;
    std::memcpy(colorContainer, name, std::strlen(name) + 1);
}

// Picks a palette colour and leaves its value in color.
void randomiser2() {
    randomNumber = drawPaletteIndex();
    color = palette[randomNumber].value;
}

int main() {
    InitWindow(screenWidth, screenHeight, "Pixmarl");
    // No window: the library has said why; report the failure in the exit status.
    if (!IsWindowReady()) return EXIT_FAILURE;
    SetTargetFPS(60);
    ClearBackground(background);
    while (!WindowShouldClose()) {
        BeginDrawing();
        createBlock();
        EndDrawing();
    }
    CloseWindow();
    return 0;
}
