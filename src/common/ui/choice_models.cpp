/*
 * Both models cut their input lists to a fixed maximum and keep only selection state.
 * AppChoiceModel switches between a listed and a typed application. Its OK depends on the PIN
 * edit, plus the name and key edits for a typed application.
 */
#include "common/ui/choice_models.h"

namespace kv::ui {

DeviceChoiceModel::DeviceChoiceModel(std::vector<DeviceEntry> entries)
    : entries_(std::move(entries)) {
    if (entries_.size() > kMaxEntries) entries_.resize(kMaxEntries);
    // An empty list leaves the selection unset, so Accept then yields nothing, which counts as a
    // cancel.
    if (!entries_.empty()) selected_ = 0;
}

void DeviceChoiceModel::Select(std::optional<std::size_t> i) {
    selected_ = (i && *i < entries_.size()) ? i : std::nullopt;
}

AppChoiceModel::AppChoiceModel(std::vector<std::string> names, const AppChoiceLimits& limits)
    : limits_(limits), names_(std::move(names)), pin_(limits.pinLimit), key_(limits.keyLimit) {
    if (names_.size() > kMaxApps) names_.resize(kMaxApps);
    // Without a list only a new application can be typed.
    isNew_ = names_.empty();
}

void AppChoiceModel::SelectExisting(std::size_t i) {
    if (i >= names_.size()) return;
    isNew_ = false;
    index_ = i;
    key_.Clear();
}

void AppChoiceModel::TypeName(const std::string& name) {
    isNew_ = true;
    typed_ = name;
    // Every change of the typed name empties the key as well.
    key_.Clear();
}

bool AppChoiceModel::OkEnabled() const {
    if (pin_.Size() < limits_.minPin) return false;
    if (!isNew_) return index_ < names_.size();
    return !typed_.empty() && typed_.size() <= limits_.maxNameBytes &&
           key_.Size() == limits_.keyChars;
}

}  // namespace kv::ui
