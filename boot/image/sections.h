// Where the image keeps its variables.
//
// BOOT_PERSISTENT puts a variable in initialised data even when it starts at
// zero: values written before the self-copy (and read after it), and state
// that a halt may use before the zero-initialised data is cleared. The link
// checks that the variables it knows by name are there.
#pragma once

#if defined(BOOT_IMAGE)
#define BOOT_PERSISTENT [[gnu::section(".data.persistent")]]
#else
#define BOOT_PERSISTENT
#endif
