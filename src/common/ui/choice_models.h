// The device choice and the application choice without their toolkit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/ui/secure_edit.h"

namespace kv::ui {

struct DeviceEntry {
    std::string label;
    std::string serial;
    std::string certText;
};

// At most eight tokens; the first is selected. OK without a selection is a
// cancel.
class DeviceChoiceModel {
public:
    static constexpr std::size_t kMaxEntries = 8;

    explicit DeviceChoiceModel(std::vector<DeviceEntry> entries);

    std::size_t Count() const { return entries_.size(); }
    const DeviceEntry& Entry(std::size_t i) const { return entries_.at(i); }
    // The selected entry, or none.
    std::optional<std::size_t> Selected() const { return selected_; }
    // Selects entry i; an index out of range clears the selection.
    void Select(std::optional<std::size_t> i);
    // OK: the chosen index, or nothing (= cancel).
    std::optional<std::size_t> Accept() const { return selected_; }

private:
    std::vector<DeviceEntry> entries_;
    std::optional<std::size_t> selected_;
};

struct AppChoiceLimits {
    std::size_t pinLimit = 16;  // edit limits
    std::size_t keyLimit = 16;
    std::size_t minPin = 6;         // OK needs at least this many PIN characters
    std::size_t keyChars = 16;      // and, for a new application, exactly this many key characters
    std::size_t maxNameBytes = 32;  // a typed name longer than this leaves OK disabled
};

// At most thirty listed applications; the first is chosen. A typed name
// chooses a new application and shows the device-authentication key; going
// back to a listed one hides and empties the key.
class AppChoiceModel {
public:
    static constexpr std::size_t kMaxApps = 30;

    explicit AppChoiceModel(std::vector<std::string> names, const AppChoiceLimits& limits = {});

    std::size_t Count() const { return names_.size(); }
    const std::string& Name(std::size_t i) const { return names_.at(i); }

    // A listed application picked.
    void SelectExisting(std::size_t i);
    // A name typed into the list's edit field.
    void TypeName(const std::string& name);

    bool IsNew() const { return isNew_; }
    std::size_t Index() const { return index_; }  // the listed choice when !IsNew
    const std::string& TypedName() const { return typed_; }
    bool KeyVisible() const { return isNew_; }

    SecureEdit& Pin() { return pin_; }
    SecureEdit& Key() { return key_; }
    const SecureEdit& Pin() const { return pin_; }
    const SecureEdit& Key() const { return key_; }

    bool OkEnabled() const;

private:
    AppChoiceLimits limits_;
    std::vector<std::string> names_;
    bool isNew_ = false;
    std::size_t index_ = 0;
    std::string typed_;
    SecureEdit pin_;
    SecureEdit key_;
};

}  // namespace kv::ui
