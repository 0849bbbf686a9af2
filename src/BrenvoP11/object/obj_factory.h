// Makers of the key classes for the object factory (CP11Factory::GenKeyObject
// and the mechanism tables). Each key class's file defines its maker and
// enters one row for it in object/obj_factory.cpp; until a class has its row
// the factory answers its key type as unknown. A maker returns a new object
// with its defaults (key type as given), or null when memory runs out.
#pragma once

#include "include/cryptoki.h"

class CP11Object;

using P11KeyMaker = CP11Object* (*)(CK_KEY_TYPE keyType);

CP11Object* NewRSAPubKeyObj(CK_KEY_TYPE keyType);
CP11Object* NewRSAPriKeyObj(CK_KEY_TYPE keyType);
CP11Object* NewSM2PubKeyObj(CK_KEY_TYPE keyType);
CP11Object* NewSM2PriKeyObj(CK_KEY_TYPE keyType);
CP11Object* NewDESKeyObj(CK_KEY_TYPE keyType);   // CKK_DES
CP11Object* NewDES3KeyObj(CK_KEY_TYPE keyType);  // CKK_DES2 or CKK_DES3
CP11Object* NewAESKeyObj(CK_KEY_TYPE keyType);
CP11Object* NewSSF33KeyObj(CK_KEY_TYPE keyType);
