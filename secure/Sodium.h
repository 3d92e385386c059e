// libsodium made ready once, before anything of it is used.
#pragma once

// Throws std::runtime_error when the library cannot start (no randomness).
void EnsureSodium();
