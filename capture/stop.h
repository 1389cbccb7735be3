// stop.h - how the work below main learns that the run is to stop
#pragma once

#include <functional>

namespace capture {

// Whether the run is to stop (an interrupt came). The process's state is read
// by main and the process's own file alone; everything below is handed a
// Stop, and looks at it between units of work and in its waits, ending as
// interrupted. An empty one never stops, as in a program never interrupted.
struct Stop {
    std::function<bool()> requested;

    bool operator()() const { return requested && requested(); }
};

} // namespace capture
