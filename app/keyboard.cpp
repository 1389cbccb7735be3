// keyboard.cpp - the window's keyboard callback
#include "app/keyboard.h"

#include <cstdlib>

namespace {

constexpr unsigned char ESCAPE = 27;

} // namespace

void keyboard(unsigned char key, int, int) {
    if (key == ESCAPE) {
        std::exit(0);
    }
}
