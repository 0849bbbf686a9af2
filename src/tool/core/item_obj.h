// CItemObj: what every node of the token tree offers the main window.
#pragma once

#include "tool/core/main_window.h"

namespace kv::tool {

// Node kind codes.
inline constexpr int kKindDevice = 1;
inline constexpr int kKindContainer = 2;
inline constexpr int kKindPublicKey = 3;
inline constexpr int kKindCert = 5;
inline constexpr int kKindApplication = 6;
inline constexpr int kKindFile = 7;

class CItemObj {
public:
    virtual ~CItemObj() = default;
    virtual int GetType() const = 0;
    // Sets the texts and states of the node buttons for this node.
    virtual void SetMDlgButton(ButtonPanel& panel) = 0;
    // Carries out a node button (1002..1005); answers 0.
    virtual int ButtonClick(int id) = 0;
};

}  // namespace kv::tool
