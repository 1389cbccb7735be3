// xtool.cpp - whether the display opens, for script/run
//
//   varnelle_xtool probe                  exit 0 when $DISPLAY can be opened
#include "testkit/x_window.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "probe") != 0) {
        std::fprintf(stderr, "usage: varnelle_xtool probe\n");
        return 2;
    }
    xwin::Connection x("");
    return x.ok() ? 0 : 1;
}
