/*
 * Replaces the graphics functions the program calls with bodies that append a Call to lib.calls or
 * answer from the fields of lib. A test fills in lib, runs the program's code, then reads the
 * calls back in order; the readiness and mouse queries leave no record. InitWindow must come
 * before the frame loop, because the close query answers true while windowOpen is false.
 */
#include "fake_raylib.h"

namespace fake {

Library lib;
void reset() { lib = Library{}; }

namespace {
bool windowOpen = false;
void record(const char *name) {
    Call call;
    call.name = name;
    lib.calls.push_back(call);
}
}  // namespace

}  // namespace fake

using fake::Call;
using fake::lib;

void InitWindow(int width, int height, const char *title) {
    Call call;
    call.name = "InitWindow";
    call.w = width, call.h = height, call.text = title;
    lib.calls.push_back(call);
    fake::windowOpen = lib.windowOpens;
}
void CloseWindow(void) { fake::record("CloseWindow"); }
bool IsWindowReady(void) { return fake::windowOpen; }
bool WindowShouldClose(void) {
    fake::record("WindowShouldClose");
    // With framesBeforeClose at 2 the answers are false, false, true, which gives two passes of
    // the loop. The count is used up on the way.
    if (!fake::windowOpen || lib.framesBeforeClose == 0) return true;
    --lib.framesBeforeClose;
    return false;
}
void SetTargetFPS(int fps) { lib.calls.push_back({"SetTargetFPS", fps, 0, 0, 0, {}, ""}); }
void BeginDrawing(void) { fake::record("BeginDrawing"); }
void EndDrawing(void) { fake::record("EndDrawing"); }
void ClearBackground(Color color) { lib.calls.push_back({"ClearBackground", 0, 0, 0, 0, color, ""}); }
void DrawRectangle(int x, int y, int w, int h, Color color) {
    lib.calls.push_back({"DrawRectangle", x, y, w, h, color, ""});
}
int GetMouseX(void) { return lib.mouseX; }
int GetMouseY(void) { return lib.mouseY; }
// A button number outside 0 to 7 reads as not held instead of indexing past the array.
bool IsMouseButtonDown(int button) { return button >= 0 && button < 8 && lib.buttonDown[button]; }
