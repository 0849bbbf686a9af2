// CFindObject: one search of a session over its slot's object list, with its
// own copy of the template and a cursor. The cursor is the list position of
// the last object found, so objects the list drops meanwhile are never
// touched and objects appended after it are found by later calls.
#pragma once

#include <cstdint>
#include <vector>

#include "object/p11_object.h"

class CSlotTokenObj;

class CFindObject {
public:
    explicit CFindObject(CSlotTokenObj* slot) : _slot(slot) {}
    ~CFindObject();
    CFindObject(const CFindObject&) = delete;
    CFindObject& operator=(const CFindObject&) = delete;

    // Copies the template (null or count 0: empty). CKR_HOST_MEMORY when a
    // copy cannot be made.
    CK_RV CopyTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count);
    // The next matching object, or null at the end.
    P11ObjectPtr GetNextObject();

private:
    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        std::vector<CK_BYTE> value;
        bool present;  // false: length 0 or null value
    };
    std::vector<Entry> _template;
    std::vector<CK_ATTRIBUTE> _view;  // CK_ATTRIBUTE view of _template
    bool _first = true;
    std::uint64_t _cursor = 0;
    CSlotTokenObj* _slot;
};
