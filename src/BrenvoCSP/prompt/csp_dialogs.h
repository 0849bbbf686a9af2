// The provider's dialog requests: PIN entry, messages, device and
// application choice. Every request goes through one seam; the Linux form
// starts the helper program kvcsp-dialog (beside the provider, or the file
// named by KVSOFT_CSP_DIALOG when it is safe) per request and speaks a line
// protocol over its standard input and output (docs/csp.md). Without a
// helper every request is cancelled (ERROR_CANCELLED).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BrenvoCSP/entry/csp_api.h"
#include "common/dialog_protocol.h"  // CspHex, CspUnhex

inline constexpr std::uint32_t ERROR_CANCELLED = 1223;

// A PIN as the helper returned it; wiped when it goes.
struct CspSecret {
    std::string text;
    CspSecret() = default;
    CspSecret(const CspSecret&) = delete;
    CspSecret& operator=(const CspSecret&) = delete;
    ~CspSecret();
    void Clear();
};

struct CspDeviceEntry {
    std::string tokenName;  // what the provider connects by
    std::string label, serial, certText;
};

struct CspAppChoice {
    std::string appName;
    CspSecret pin;
    CspSecret key;  // empty for an existing application
};

// 0 with the PIN (at most maxLen characters), or ERROR_CANCELLED.
std::uint32_t CspDialog_AskPin(CSP_HWND owner, std::uint32_t maxLen, CspSecret* pin);
// A message box (MB_OK) with caption and text (UTF-8).
void CspDialog_Message(CSP_HWND owner, const std::string& caption, const std::string& text);
// 0 with the index of the chosen entry, or ERROR_CANCELLED.
std::uint32_t CspDialog_ChooseDevice(CSP_HWND owner, const std::vector<CspDeviceEntry>& entries,
                                     std::size_t* index);
// 0 with the chosen or typed application, the PIN and (new application) the
// key, or ERROR_CANCELLED.
std::uint32_t CspDialog_ChooseApp(CSP_HWND owner, const std::vector<std::string>& apps,
                                  CspAppChoice* choice);

// ---- the line protocol (also for the fuzz target) -------------------------

enum class CspDialogKind { Pin, Message, Device, App };

struct CspDialogReply {
    bool ok = false;
    std::size_t index = 0;  // Device: the entry; App: the entry when !isNew
    bool isNew = false;     // App
    std::string name;       // App: the new application's name
    CspSecret pin;          // Pin, App
    CspSecret key;          // App (new)
};

// Parses the helper's answer to a request of that kind. entryCount bounds the
// index of a device or application choice, maxLen the PIN. False for any
// answer that is not well formed (taken as cancelled).
bool CspDialog_ParseReply(CspDialogKind kind, const char* data, std::size_t len,
                          std::size_t entryCount, std::size_t maxLen, CspDialogReply* out);
