/*
 * Hands the software generators' seed requests to the platform random source.
 */
#include "common/crypto/system_random.h"

#include "platform/random.h"

bool soft_system_random(std::uint8_t* buf, std::size_t len) {
    return kv::plat::SystemRandom(buf, len);
}
