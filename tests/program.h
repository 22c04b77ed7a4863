// What the program's source unit defines, for in-process tests. The test
// build compiles main.cpp with its entry point renamed to pixmarlMain.
#pragma once

#include "raylib.h"

extern int curMouseX, curMouseY;
extern int randomNumber;
extern char colorContainer[10];
extern Color color;

void createBlock();
void randomiser();
void randomiser2();
int pixmarlMain();
