// Intel TDX guest detection for the legacy roads' console.
#pragma once

// In a TDX guest the console's port I/O must go through the TDX module: the
// probe replaces port_io_hooks there. Elsewhere it changes nothing.
void tdx_guest_probe();
