/*
 * raylib.h - public header of Pixmarl's graphics library.
 *
 * What it does
 *   Offers the raylib 5.0 calls that Pixmarl makes, with the same names and
 *   signatures, so the program builds unchanged against either library. It
 *   opens one fixed-size window with an OpenGL 3.3 core context (GLFW, X11),
 *   paces frames, reads the mouse and draws filled rectangles onto a canvas
 *   that keeps its content between frames.
 *
 * How to use it
 *   InitWindow(1280, 720, "Title");
 *   SetTargetFPS(60);
 *   ClearBackground(RAYWHITE);            // once; the canvas is never cleared by the library
 *   while (!WindowShouldClose()) {
 *       BeginDrawing();
 *       DrawRectangle(x, y, w, h, BLACK);  // queued, drawn by EndDrawing
 *       EndDrawing();                      // draw, present, wait out the frame, poll input
 *   }
 *   CloseWindow();
 *
 *   Keys handled by the library itself: Escape closes, F12 saves
 *   screenshotNNN.png, Control + F12 starts and stops screenrecNNN.gif,
 *   both in the directory that was current when the window opened; the
 *   files are written by a thread the library owns, so a capture costs no
 *   frame, and each is answered in the window for a moment ("Saved
 *   screenshot003.png"), never in the drawing or the files. SIGINT, SIGTERM, SIGHUP and SIGQUIT ask the window to close, like
 *   its close control. A frame that could not change anything sleeps in
 *   EndDrawing until an event comes.
 *
 * What it does not do
 *   No textures, text of the program's, shapes other than rectangles, blending, several
 *   windows, or calls from other threads: every call comes from the thread
 *   that called InitWindow. The canvas keeps the size the window was opened
 *   with, whatever the window manager does to the window. Without a window
 *   every call is harmless and WindowShouldClose() answers true.
 */
#ifndef PIXMARL_GFX_RAYLIB_H
#define PIXMARL_GFX_RAYLIB_H

// Colour, four 8-bit components; a = 255 is opaque.
typedef struct Color {
    unsigned char r;
    unsigned char g;
    unsigned char b;
    unsigned char a;
} Color;

// Named colours used by the program.
inline constexpr Color BLUE     = {0, 121, 241, 255};
inline constexpr Color GOLD     = {255, 203, 0, 255};
inline constexpr Color RED      = {230, 41, 55, 255};
inline constexpr Color ORANGE   = {255, 161, 0, 255};
inline constexpr Color YELLOW   = {253, 249, 0, 255};
inline constexpr Color GREEN    = {0, 228, 48, 255};
inline constexpr Color PINK     = {255, 109, 194, 255};
inline constexpr Color PURPLE   = {200, 122, 255, 255};
inline constexpr Color BLACK    = {0, 0, 0, 255};
inline constexpr Color RAYWHITE = {245, 245, 245, 255};

typedef enum {
    MOUSE_BUTTON_LEFT = 0,
    MOUSE_BUTTON_RIGHT = 1,
    MOUSE_BUTTON_MIDDLE = 2,
    MOUSE_BUTTON_SIDE = 3,
    MOUSE_BUTTON_EXTRA = 4,
    MOUSE_BUTTON_FORWARD = 5,
    MOUSE_BUTTON_BACK = 6,
} MouseButton;

// Window. On failure InitWindow logs the cause, prints it on standard error
// and leaves IsWindowReady() false.
void InitWindow(int width, int height, const char *title);
void CloseWindow(void);
bool WindowShouldClose(void);
bool IsWindowReady(void);

// Frames. fps <= 0 means no waiting.
void SetTargetFPS(int fps);
void BeginDrawing(void);
void EndDrawing(void);

// Drawing, queued in order and drawn by EndDrawing (or by the next EndDrawing
// when called outside a frame).
void ClearBackground(Color color);
void DrawRectangle(int posX, int posY, int width, int height, Color color);

// Mouse, as of the last poll. A button pressed since the previous poll reads
// as down for that frame even if it was already released again.
int GetMouseX(void);
int GetMouseY(void);
bool IsMouseButtonDown(int button);

#endif
