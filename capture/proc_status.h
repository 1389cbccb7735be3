// proc_status.h - the process as the kernel shows it: its status's fields,
// its command line, how it was started
#pragma once

#include <string>
#include <vector>

namespace capture {

// The number on the line `field` of /proc/self/status (e.g. "Threads:"),
// read in `base`; false where the kernel does not show it.
bool statusField(const char* field, int base, unsigned long& value);

// The command line the kernel started the process with (/proc/self/cmdline),
// which runs the same program again with /proc/self/exe: where the dynamic
// loader was run with the program as its argument (ld.so [ITS OPTIONS]
// PROGRAM ARGS), it holds the loader's words too, which main's argv lacks.
// False with `error` set where the kernel does not show it.
bool commandLine(std::vector<std::string>& words, std::string& error);

// Where the kernel ran the dynamic loader itself, with the program as its
// argument: the program's path as the loader was given it. Else empty.
std::string programGivenToTheLoader();

} // namespace capture
