// The main window's list of present tokens, newest first, and the rules the
// window applies to its tree: building it, selection and double click.
// The window holds its device-list lock around every call here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/core/dev_object.h"

namespace kv::tool {

class DeviceList {
public:
    DeviceList(IMainWindow* wnd, const SKFFunctionList* list) : wnd_(wnd), list_(list) {}
    ~DeviceList() { DelAllDev(); }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // Enumerates the tokens and, for each, opens it, reads it, dumps it to
    // the log, adds it and runs its default-PIN check. A token whose open
    // or read fails is left out. The enumeration's code.
    std::uint32_t EnumDev();
    // Reads one token announced by its serial number and adds it: 0 or the
    // failing code (the object is discarded). The default-PIN check is the
    // caller's (it runs after the lock is released).
    std::uint32_t InsertDev(const char* serial, CDevObject** added = nullptr);
    // Adds dev at the front; an older device with the same serial number
    // (compared without regard to case) is destroyed first.
    void AddDev(CDevObject* dev);
    // Destroys the first device whose name equals name (case-insensitive):
    // 0, or -2 when none matched.
    int DelSpecialDev(const char* name);
    void DelAllDev();

    // The tree: every device in list order with its subtree, then every item
    // expanded; without devices one "No Device" item without node.
    void BuildTree(TreeSink& sink);

    std::size_t Count() const { return devices_.size(); }
    CDevObject* At(std::size_t i) const { return i < devices_.size() ? devices_[i] : nullptr; }

private:
    IMainWindow* wnd_;
    const SKFFunctionList* list_;
    std::vector<CDevObject*> devices_;  // newest first
};

// Selection rule: the node sets the buttons (no node: 1002..1004 disabled);
// an application item (image 2) has its PIN state read again and, with a
// default PIN, gets the default-PIN prompt posted (retries left) or the
// "locked" message (none left).
void OnSelectChanged(CItemObj* node, int image, IMainWindow& wnd, ButtonPanel& panel);

// Double click: a certificate item (image 1) with a parent shows its
// certificate (ButtonClick(1004)).
void OnDBLclk(CItemObj* node, bool hasParent, int image);

}  // namespace kv::tool
