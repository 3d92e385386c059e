#include "Sodium.h"

#include <sodium.h>
#include <stdexcept>

void EnsureSodium() {
    // sodium_init() is safe to call from several threads and more than once.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium could not be initialised");
}
