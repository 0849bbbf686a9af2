// A scripted main window for the token-model tests: it records what the
// nodes ask of it and answers the prompts from a script, running the same
// node operations that the real prompts run.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "skf_api.h"
#include "tool/core/application_obj.h"
#include "tool/core/device_list.h"
#include "tool/core/main_window.h"

// Stands in for the main window, the button panel and the tree sink at once, so a node under test
// can be handed one object for all three roles. The PIN and device-key prompts take their answers
// from the pins and keys queues and call the same node operations as the real prompts, recording a
// message id for each failed try; an empty queue ends the prompt with 0, as a cancel. Every other
// callback only appends to the event, message, balloon and counter fields, which tests read
// afterwards and clear between steps. Tree items live in a vector keyed by index plus one, which
// leaves 0 for the roots. Select passes the chosen item's node and image on to OnSelectChanged,
// with this object as both panel and sink.
struct ScriptedWindow : kv::tool::IMainWindow, kv::tool::ButtonPanel, kv::tool::TreeSink {
    // Prompt scripts: each entry is one OK with that text; when the script
    // runs out the prompt is cancelled.
    std::deque<std::string> pins;
    // Answers for AuthDevice, taken from the front like pins; each key that fails costs one
    // message 271 before the next is tried.
    std::deque<std::string> keys;

    // What the nodes did.
    std::vector<std::string> events;
    std::vector<int> messages;  // string identifiers shown
    // Kept in step with messages: entry k of both comes from the same Message call.
    std::vector<long> messageArgs;
    std::vector<int> balloons;
    std::vector<kv::tool::CApplicationObj*> defaultPinPosts;
    int refreshes = 0;
    int treeUpdates = 0;
    std::vector<std::string> expiry;    // expiry lines appended
    std::deque<std::string> certFiles;  // file dialog answers; empty: cancelled
    int certImports = 0;
    int certViews = 0;

    // Button panel.
    std::map<int, int> buttonText;
    // Holds the last state set for each button id; a button never touched has no entry at all
    // rather than false.
    std::map<int, bool> buttonEnabled;

    // Tree.
    struct Item {
        kv::tool::TreeItem parent;
        std::string text;
        int image;
        kv::tool::CItemObj* node;
        bool expanded = false;
    };
    std::vector<Item> items;  // item key = index + 1
    kv::tool::TreeItem selected = 0;

    // Tries each scripted PIN in turn through VerifyAppPIN. A wrong PIN records message 226 with
    // the retries left and moves on, so {"000000"} on a fresh application records 226 with 5. A
    // locked PIN records 239 and any other failure 245, both with the return code, and both end
    // the prompt with 0.
    int VerifyPIN(kv::tool::CApplicationObj* app) override {
        events.push_back("VerifyPIN");
        while (!pins.empty()) {
            std::string pin = pins.front();
            pins.pop_front();
            std::uint32_t retries = 0;
            std::uint32_t rc = app->VerifyAppPIN(pin.data(), pin.size(), &retries);
            if (rc == SAR_OK) return 1;
            if (rc == SAR_PIN_INCORRECT) {
                Message(226, retries);
                continue;
            }
            Message(rc == SAR_PIN_LOCKED ? 239 : 245, rc);
            return 0;
        }
        return 0;  // cancelled
    }
    // The first key that AuthenticateDevice accepts posts balloon 270 and returns 1; running out
    // of keys returns 0.
    int AuthDevice(kv::tool::CDevObject* dev) override {
        events.push_back("AuthDevice");
        while (!keys.empty()) {
            std::string key = keys.front();
            keys.pop_front();
            if (dev->AuthenticateDevice(key.data(), key.size()) == SAR_OK) {
                balloons.push_back(270);
                return 1;
            }
            Message(271, 0);
        }
        return 0;
    }
    // Not scripted: the prompt is only recorded and always reports 0.
    int ModifyPIN(kv::tool::CApplicationObj*) override {
        events.push_back("ModifyPIN");
        return 0;
    }
    int ModifyDevLabel(kv::tool::CDevObject*) override {
        events.push_back("ModifyDevLabel");
        return 0;
    }
    int ShowMessage(kv::tool::CItemObj*, int id, std::intptr_t arg, int) override {
        Message(id, static_cast<long>(arg));
        return 1;
    }
    void ShowVersion(kv::tool::CDevObject*) override { events.push_back("ShowVersion"); }
    void PostDefaultPinPrompt(kv::tool::CApplicationObj* app) override {
        defaultPinPosts.push_back(app);
    }
    void PostBalloon(int id, std::intptr_t) override { balloons.push_back(id); }
    void StartRefresh() override { ++refreshes; }
    void UpdateTreeUI() override { ++treeUpdates; }
    // Fixed texts for a few ids; any other id comes back as '#' and its number, so 253 gives
    // "#253" and texts still differ by id.
    std::string LoadString(int id) override {
        switch (id) {
            case 210:
                return "Unformatted Device";
            case 211:
                return "No Device";
            case 250:
                return "Certificate %s expired %d days ago\n";
            case 251:
                return "Certificate %s expires in %d days\n";
            case 252:
                return "Certificate %s expires today\n";
            case 287:
                return " (Encryption Cert)";
            case 288:
                return " (Signature Cert)";
            case 289:
                return " Encryption Key";
            case 290:
                return " Signature Key";
            case 291:
                return " Byte";
            default:
                return "#" + std::to_string(id);
        }
    }

    void AppendExpiryText(const std::string& line) override { expiry.push_back(line); }
    void ViewCertificate(const std::uint8_t*, std::size_t) override { ++certViews; }
    bool ChooseCertFile(std::string* path) override {
        events.push_back("ChooseCertFile");
        if (certFiles.empty()) return false;
        *path = certFiles.front();
        certFiles.pop_front();
        return true;
    }
    void CertImported() override { ++certImports; }

    void SetButtonText(int button, int id) override { buttonText[button] = id; }
    void EnableButton(int button, bool on) override { buttonEnabled[button] = on; }

    // Nulls every node pointer before dropping the items and resets the selection, so keys handed
    // out earlier no longer resolve.
    void Clear() override {
        for (Item& i : items) i.node = nullptr;
        items.clear();
        selected = 0;
    }
    // Returns the new size, which is the new item's index plus one, so the first item after Clear
    // gets key 1.
    kv::tool::TreeItem Insert(kv::tool::TreeItem parent, const std::string& text, int image,
                              kv::tool::CItemObj* node) override {
        items.push_back({parent, text, image, node});
        return items.size();
    }
    void Expand(kv::tool::TreeItem item) override { items.at(item - 1).expanded = true; }
    // item must be a key from Insert since the last Clear; 0 or a stale key makes at() throw
    // std::out_of_range.
    void Select(kv::tool::TreeItem item) override {
        selected = item;
        kv::tool::OnSelectChanged(items.at(item - 1).node, items.at(item - 1).image, *this, *this);
    }

    void Message(int id, long arg) {
        messages.push_back(id);
        messageArgs.push_back(arg);
    }
    // Texts of the children of item (0: roots), in order.
    std::vector<std::string> Children(kv::tool::TreeItem parent) const {
        std::vector<std::string> out;
        for (const Item& i : items)
            if (i.parent == parent) out.push_back(i.text);
        return out;
    }
    // Key of the first item with exactly this text, or 0 when none matches; later items with the
    // same text are never returned.
    kv::tool::TreeItem Find(const std::string& text) const {
        for (std::size_t k = 0; k < items.size(); ++k)
            if (items[k].text == text) return k + 1;
        return 0;
    }
};
