// xtool.cpp - command-line access to the X helpers, for script/run
//
//   varnelle_xtool probe                  exit 0 when $DISPLAY can be opened
//   varnelle_xtool wait NAME MS           wait for a viewable window named NAME
//   varnelle_xtool shot NAME FILE.png     save that window's picture
//   varnelle_xtool key NAME KEYSYM        send it a key press and release
#include "capture/png_io.h"
#include "testkit/x_window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: varnelle_xtool probe | wait NAME MS | shot NAME FILE | key NAME KEYSYM\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    xwin::Connection x("");
    if (command == "probe") {
        return x.ok() ? 0 : 1;
    }
    if (argc != 4) {
        return usage();
    }
    if (!x.ok()) {
        std::fprintf(stderr, "varnelle_xtool: cannot open display\n");
        return 1;
    }
    const std::string name = argv[2];
    if (command == "wait") {
        return xwin::waitForWindow(x.get(), name, int(std::strtol(argv[3], nullptr, 10))) ? 0 : 1;
    }
    const Window w = xwin::findWindow(x.get(), name);
    if (!w) {
        std::fprintf(stderr, "varnelle_xtool: no window named \"%s\"\n", name.c_str());
        return 1;
    }
    if (command == "shot") {
        const xwin::Image image = xwin::grab(x.get(), w);
        if (!png::writeFile(argv[3], {image.width, image.height, image.rgb})) {
            std::fprintf(stderr, "varnelle_xtool: cannot write %s\n", argv[3]);
            return 1;
        }
        return 0;
    }
    if (command == "key") {
        xwin::sendKey(x.get(), w, argv[3]);
        return 0;
    }
    return usage();
}
