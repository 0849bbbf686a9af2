// What makes two readings of a token object one object. The slot's list
// keeps an object's handle across new sessions and logins while other
// programs change the token; a handle stands for one object, never for what
// the token holds under its old names since.
#pragma once

#include <cstdint>
#include <vector>

#include "object/p11_object.h"

// The same place on the token: class, key type and CKA_DEV_OBJ_REF.
bool SamePlaceOnToken(const CP11Object& a, const CP11Object& b);

// Whether `fresh`, read from the token now, is the object `listed` (listed
// before) stands for:
// - a key is its key: the same class, key type, pair (a container's
//   exchange or signing pair) and public value (RSA modulus and exponent,
//   SM2 point), wherever it is found now and whatever its container is
//   called: a container deleted and made again under the same names holds
//   another key, a container renamed the same one;
// - a certificate is its value in its pair's file;
// - a data object (whose value changes) is its place.
// A listed key or certificate whose value is not known here is its place.
bool SameObjectOnToken(const CP11Object& listed, const CP11Object& fresh);

// The public key a key object stands for, as keys compare
// (device/key_blocks.h): its modulus and public exponent, its SM2 point, or
// the point of its SM2 private value; empty when it holds none.
std::vector<std::uint8_t> PublicKeyValue(const CP11Object& key);
