// main.cpp - the window, its callbacks and the event loop
#include "app/idle.h"
#include "app/keyboard.h"
#include "app/options.h"
#include "render/display.h"
#include "render/frame.h"

#include <GL/glut.h>

#if !defined(__wasi__)
#include <csignal>
#endif

// On Linux glutInit and glutCreateWindow are the plain calls. Where freeglut's
// header has entry points that take the program's exit (Windows), it makes
// them macros for those, so the library ends the process through our exit.
int main(int argc, char** argv) {
#if !defined(__wasi__)
    // Answered before anything of the window library, with no display. A
    // reader of the answer that stops early ends the process by SIGPIPE, as a
    // shell expects. (The page calls main with no arguments.)
    if (const Asked asked = askedOf(argc, argv); asked != Asked::Window) {
        return answer(asked);
    }
#endif
#if defined(SIGPIPE)
    // A display connection that the server closes is a write error, which the
    // window library reports before it ends the process, rather than a death
    // by SIGPIPE without a word.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    glutInit(&argc, argv); // takes the options meant for the window library
    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowPosition(100, 100); // screen pixels
    glutInitWindowSize(640, 640);     // pixels
    glutCreateWindow("Varnelle");
    applyStartupState(); // needs the window's context, current from here on

    glutDisplayFunc(display);
    glutIdleFunc(idle);
    glutKeyboardFunc(keyboard);
    glutMainLoop(); // ends the process itself, e.g. when the window is closed
    return 0;
}
