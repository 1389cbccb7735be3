// proc_status.h - the fields of the process's status as the kernel shows it
#pragma once

namespace capture {

// The number on the line `field` of /proc/self/status (e.g. "Threads:"),
// read in `base`; false where the kernel does not show it.
bool statusField(const char* field, int base, unsigned long& value);

} // namespace capture
