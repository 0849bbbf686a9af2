/*
 * Implements the token node: a CDevObject connects to one token by name through the SKF function
 * list, reads its device information and opens each application the token lists as a
 * CApplicationObj child, which then enumerates its own containers and files. OpenToken must
 * succeed before the other device calls, since they all pass handle_ to the library; GetAllInfo
 * then reads the information and rebuilds the children. Label change and initialisation run from
 * ButtonClick, which reads everything again first. Application deletion and initialisation ask the
 * main window to authenticate the device before touching it. Key and PIN copies held on the stack
 * are wiped before return.
 */
#include "tool/core/dev_object.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/suite_settings.h"
#include "platform/memory.h"
#include "tool/core/application_obj.h"
#include "tool/core/client_log.h"
#include "tool/core/contain_obj.h"
#include "tool/core/file_obj.h"
#include "tool/core/name_list.h"

namespace kv::tool {
namespace {

// Capacity of the buffer handed to SKF_EnumDev; the length the library reports back is clamped to
// it before parsing.
constexpr std::uint32_t kEnumDevSize = 4096;

// Copies a fixed field of n bytes (not always terminated) into out[n + 1].
void CopyField(char* out, const char* field, std::size_t n) {
    // strnlen stops at n, so an unterminated field copies exactly n bytes; the memset then
    // zero-fills the rest, e.g. n = 32 and len = 10 clears the 23 bytes out[10] to out[32], so out
    // is always terminated.
    std::size_t len = strnlen(field, n);
    std::memcpy(out, field, len);
    std::memset(out + len, 0, n + 1 - len);
}

}  // namespace

// The name is cut at kTokenNameSize - 1 = 259 characters, so it fits back into a 260-byte buffer
// with its terminator (see GetDevPath); a null name becomes empty.
CDevObject::CDevObject(IMainWindow* wnd, const SKFFunctionList* list, const char* name)
    : wnd_(wnd),
      list_(list),
      name_(name != nullptr ? std::string(name, strnlen(name, kTokenNameSize - 1)) : "") {}

CDevObject::~CDevObject() {
    // The children are deleted before SKF_DisConnectDev, while the device handle they were opened
    // under is still connected.
    DestroyApps();
    if (handle_ != nullptr) KV_SKF_CLOSE(list_, SKF_DisConnectDev, handle_);
    handle_ = nullptr;
}

void CDevObject::DestroyApps() {
    // Each slot is nulled after its node is deleted, so a later call (EnumAppFromSKF, then the
    // destructor) finds nothing to delete twice; appCount_ restarts at 0 for the next fill.
    for (CApplicationObj*& app : apps_) {
        if (app == nullptr) continue;
        LogWrite(4, "delete %s %p", app->Name().c_str(), static_cast<void*>(app));
        delete app;
        app = nullptr;
    }
    appCount_ = 0;
}

std::uint32_t CDevObject::EnumToken(const SKFFunctionList* list, char (*names)[kTokenNameSize],
                                    std::size_t* count) {
    // count is zeroed before the argument checks, so a caller that passes a null names array still
    // reads 0 found.
    if (count != nullptr) *count = 0;
    if (names == nullptr || count == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<char> buf(kEnumDevSize, 0);
    ULONG size = kEnumDevSize;
    // TRUE asks SKF_EnumDev for present devices only; size goes in as the buffer capacity and
    // comes back as the length used.
    std::uint32_t rc = KV_SKF_CALL(list, SKF_EnumDev, TRUE, buf.data(), &size);
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_EnumDev ERR[%#x]", rc);
        return rc;
    }
    std::vector<std::string> found;
    // Names are bounded to 259 characters, one less than a slot, so the memcpy below always leaves
    // the terminator written by the memset.
    ParseNameList(buf.data(), size < kEnumDevSize ? size : kEnumDevSize, kTokenNameSize - 1,
                  "Device", found);
    for (const std::string& n : found) {
        // Names beyond kMaxTokens (16) are dropped silently; the result is still SAR_OK.
        if (*count >= kMaxTokens) break;
        std::memset(names[*count], 0, kTokenNameSize);
        std::memcpy(names[*count], n.data(), n.size());
        ++*count;
    }
    return SAR_OK;
}

std::uint32_t ProbeSkfDevice(const SKFFunctionList* list, char (&path)[kTokenNameSize]) {
    // Forces termination so SKF_ConnectDev never reads past the 260-byte buffer.
    path[kTokenNameSize - 1] = '\0';
    DEVHANDLE h = nullptr;
    std::uint32_t rc = KV_SKF_CALL(list, SKF_ConnectDev, path, &h);
    if (rc != SAR_OK) return rc;
    DEVINFO info{};
    rc = KV_SKF_CALL(list, SKF_GetDevInfo, h, &info);
    if (rc == SAR_OK) {
        // The path is overwritten only when the information was read; on failure the caller keeps
        // its path and gets the SKF code.
        std::memset(path, 0, kTokenNameSize);
        CopyField(path, info.SerialNumber, sizeof info.SerialNumber);
    } else {
        LogWrite(1, "SKF_GetDevInfo[%#x]", rc);
    }
    KV_SKF_CLOSE(list, SKF_DisConnectDev, h);
    return rc;
}

std::uint32_t CDevObject::OpenToken() {
    std::uint32_t rc = KV_SKF_CALL(list_, SKF_ConnectDev, SkfName(name_).get(), &handle_);
    // On failure handle_ is reset, so GetDevInfoFromSKF and the destructor see no connection.
    if (rc != SAR_OK) {
        handle_ = nullptr;
        LogWrite(1, "SKF_ConnectDev %s ERR[%#x]", name_.c_str(), rc);
    }
    return rc;
}

std::uint32_t CDevObject::GetDevInfoFromSKF() {
    if (handle_ == nullptr) {
        LogWrite(1, "Null Pointer: _pCtx");
        return kNullPointer;
    }
    DEVINFO info{};
    std::uint32_t rc = KV_SKF_CALL(list_, SKF_GetDevInfo, handle_, &info);
    // This answer counts as a successful read: unformatted_ is set and serial, versions and label
    // keep their previous values, so GetAllInfo goes on to enumerate applications.
    if (rc == kUnformattedAnswer) {
        unformatted_ = true;
        return SAR_OK;
    }
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_GetDevInfo ERR[%#x]", rc);
        return rc;
    }
    LogHex(4, &info, sizeof info);
    LogHex(4, &info.HWVersion, sizeof info.HWVersion);
    LogHex(4, &info.FirmwareVersion, sizeof info.FirmwareVersion);
    CopyField(serial_, info.SerialNumber, sizeof info.SerialNumber);
    hwVersion_[0] = info.HWVersion.major;
    hwVersion_[1] = info.HWVersion.minor;
    fwVersion_[0] = info.FirmwareVersion.major;
    fwVersion_[1] = info.FirmwareVersion.minor;
    // CopyField zero-fills only sizeof info.Label + 1 bytes, which can be fewer than label_ holds,
    // so label_ is cleared first to drop any longer label left from an earlier read.
    std::memset(label_, 0, sizeof label_);
    CopyField(label_, info.Label, sizeof info.Label);
    // A firmware major version of 0 selects raw sign mode 1, any other value 2; e.g. firmware 03
    // xx gives 2.
    rawSignMode_ = fwVersion_[0] != 0 ? 2 : 1;
    return SAR_OK;
}

std::uint32_t CDevObject::EnumAppFromSKF() {
    std::vector<std::string> names;
    std::uint32_t rc = FetchNameList(
        [this](char* buf, std::uint32_t* size) {
            ULONG n = *size;
            std::uint32_t r = KV_SKF_CALL(list_, SKF_EnumApplication, handle_, buf, &n);
            *size = n;
            return r;
        },
        kNodeNameMax, "Application", names);
    if (rc == SAR_MEMORYERR) {  // logged; the token shows no application
        DestroyApps();
        return SAR_OK;
    }
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_EnumApplication ERR[%#x]", rc);
        return rc;
    }
    // Old children are dropped only after a successful enumeration, so on any other error the tree
    // keeps its previous applications.
    DestroyApps();
    for (std::string& name : names) {
        // At most kMaxNodes (64) applications are kept; reaching the limit is logged once and the
        // remaining names are skipped.
        if (appCount_ >= kMaxNodes) {
            LogWrite(1, "Application Reach Max %d", static_cast<int>(kMaxNodes));
            break;
        }
        HAPPLICATION h = nullptr;
        rc = KV_SKF_CALL(list_, SKF_OpenApplication, handle_, SkfName(name).get(), &h);
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_OpenApplication %s ERR[%#x]", name.c_str(), rc);
            // An application that fails to open ends the loop with its code; the nodes opened
            // before it stay in apps_ and count in appCount_.
            return rc;
        }
        LogWrite(4, "SKF_OpenApplication %s ok", name.c_str());
        auto* app = new CApplicationObj(wnd_, list_, this, name.c_str(), h);
        LogWrite(4, "new %s %p", name.c_str(), static_cast<void*>(app));
        apps_[appCount_++] = app;
        // Each new node reads its containers, files and PIN state right after opening, so the tree
        // and the log dump have them without another call.
        app->EnumContainerAndFile();
        app->IsDefaultPINFromSKF();
    }
    return SAR_OK;
}

std::uint32_t CDevObject::GetAllInfo() {
    // Device information is read first; an error there returns before the children are rebuilt.
    std::uint32_t rc = GetDevInfoFromSKF();
    if (rc != SAR_OK) return rc;
    return EnumAppFromSKF();
}

std::uint32_t CDevObject::SetDevLabelFromSKF(const char* label, std::size_t length) {
    if (handle_ == nullptr) {
        LogWrite(1, "Null Pointer: _pCtx");
        return kNullPointer;
    }
    if (label == nullptr) return SAR_INVALIDPARAMERR;
    // The label is cut to 64 bytes and copied into a zeroed buffer, so SKF_SetLabel always
    // receives a terminated string; e.g. length 100 sends the first 64 bytes.
    if (length > sizeof label_ - 1) length = sizeof label_ - 1;
    char text[sizeof label_] = {};
    std::memcpy(text, label, length);
    std::uint32_t rc = KV_SKF_CALL(list_, SKF_SetLabel, handle_, text);
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_SetLabel ERR[%#x]", rc);
        return rc;
    }
    // label_ changes only after the token accepted the new label.
    std::memcpy(label_, text, sizeof label_);
    return SAR_OK;
}

std::string CDevObject::LabelText() const {
    // The unformatted text replaces the label only when a window can load it; without one the
    // stored label is shown.
    if (unformatted_ && wnd_ != nullptr) return wnd_->LoadString(str::UnformattedDevice);
    return ShowableText(label_, sizeof label_);
}

std::uint32_t CDevObject::AuthenticateDevice(const char* key, std::size_t keyLength) {
    std::uint8_t keyBytes[16] = {};
    if (key != nullptr) {
        // A typed key shorter than 16 bytes is zero-padded, e.g. 10 bytes leave keyBytes[10..15]
        // at 0.
        std::memcpy(keyBytes, key, keyLength < sizeof keyBytes ? keyLength : sizeof keyBytes);
    } else {
        const auto& factory = SuiteSettings_Get().factoryDevAuthKey;
        std::memcpy(keyBytes, factory.data(), sizeof keyBytes);
    }
    std::uint8_t block[16] = {};
    std::uint32_t rc = SAR_OK;
    // The do/while(false) lets each failing step break to the shared wipe below.
    do {
        DEVINFO info{};
        rc = KV_SKF_CALL(list_, SKF_GetDevInfo, handle_, &info);
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_GetDevInfo ERR[%#x]", rc);
            break;
        }
        // The token's 8-byte random challenge fills the first half of block; the second half stays
        // zero, and all 16 bytes are encrypted.
        rc = KV_SKF_CALL(list_, SKF_GenRandom, handle_, block, 8u);
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_GenRandom ERR[%#x]", rc);
            break;
        }
        HANDLE hKey = nullptr;
        const ULONG algId = info.DevAuthAlgId;  // a packed field: copied before it is passed on
        rc = KV_SKF_CALL(list_, SKF_SetSymmKey, handle_, keyBytes, algId, &hKey);
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_SetSymmKey ERR[%#x]", rc);
            break;
        }
        // All cipher parameters are left at zero.
        BLOCKCIPHERPARAM param{};
        rc = KV_SKF_CALL(list_, SKF_EncryptInit, hKey, param);
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_EncryptInit ERR[%#x]", rc);
            KV_SKF_CLOSE(list_, SKF_CloseHandle, hKey);
            break;
        }
        ULONG outLen = sizeof block;
        // Encrypts the challenge in place; once SKF_SetSymmKey succeeded, the key handle is closed
        // on every path.
        rc = KV_SKF_CALL(list_, SKF_Encrypt, hKey, block, 16u, block, &outLen);
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_Encrypt ERR[%#x]", rc);
            KV_SKF_CLOSE(list_, SKF_CloseHandle, hKey);
            break;
        }
        KV_SKF_CLOSE(list_, SKF_CloseHandle, hKey);
        // outLen is clamped to the 16-byte block, so SKF_DevAuth never reads past it.
        if (outLen > sizeof block) outLen = sizeof block;
        rc = KV_SKF_CALL(list_, SKF_DevAuth, handle_, block, outLen);
        if (rc != SAR_OK) LogWrite(1, "SKF_DevAuth ERR[%#x]", rc);
    } while (false);
    // Every exit leaves the loop by break or fallthrough, so key and challenge are wiped on
    // success and on each failure.
    kv::plat::SecureWipe(keyBytes, sizeof keyBytes);
    kv::plat::SecureWipe(block, sizeof block);
    return rc;
}

std::int64_t CDevObject::DeleteApplication(const char* appName) {
    // Without a window, or when its device authentication does not return 1, nothing is deleted
    // and -1 tells the caller no SKF call was made.
    int auth = wnd_ != nullptr ? wnd_->AuthDevice(this) : 0;
    if (auth != 1) {
        LogWrite(1, "AuthDevice ERR[%#x]", static_cast<unsigned>(auth));
        return -1;
    }
    LogWrite(3, "AuthDevice ok");
    // A null name is sent as an empty name.
    std::string name = appName != nullptr ? appName : "";
    std::uint32_t rc = KV_SKF_CALL(list_, SKF_DeleteApplication, handle_, SkfName(name).get());
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_DeleteApplication %s ERR[%#x]", name.c_str(), rc);
        return rc;
    }
    // Only a successful deletion asks the window for a refresh.
    if (wnd_ != nullptr) wnd_->StartRefresh();
    return 0;
}

std::int64_t CDevObject::InitializeToken() {
    int auth = wnd_ != nullptr ? wnd_->AuthDevice(this) : 0;
    if (auth != 1) {
        LogWrite(1, "AuthDevice ERR[%#x]", static_cast<unsigned>(auth));
        return -1;
    }
    LogWrite(3, "AuthDevice ok");
    // Each application is deleted on the token before its node is freed; a failure returns at
    // once, and the nodes not yet reached stay in apps_.
    for (CApplicationObj*& app : apps_) {
        if (app == nullptr) continue;
        std::string name = app->Name();
        std::uint32_t rc = KV_SKF_CALL(list_, SKF_DeleteApplication, handle_, SkfName(name).get());
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_DeleteApplication %s ERR[%#x]", name.c_str(), rc);
            return rc;
        }
        delete app;
        app = nullptr;
    }
    appCount_ = 0;
    // The label is set before the new application is created; a failure here returns with the old
    // applications already deleted.
    std::uint32_t rc = SetDevLabelFromSKF(kInitLabel, std::strlen(kInitLabel));
    if (rc != SAR_OK) {
        LogWrite(1, "SetDevLabelFromSKF %s ERR[%#x]", kInitLabel, rc);
        return rc;
    }
    // The factory PINs come from the suite settings; the copies are wiped.
    const SuiteSettings& s = SuiteSettings_Get();
    char soPin[kSuitePinMax + 1] = {};
    char userPin[kSuitePinMax + 1] = {};
    // Each factory PIN is cut to kSuitePinMax bytes into a zeroed buffer one byte longer, so it is
    // always terminated.
    std::memcpy(soPin, s.factorySoPin.data(),
                s.factorySoPin.size() < kSuitePinMax ? s.factorySoPin.size() : kSuitePinMax);
    std::memcpy(userPin, s.factoryUserPin.data(),
                s.factoryUserPin.size() < kSuitePinMax ? s.factoryUserPin.size() : kSuitePinMax);
    SkfName appName(kInitAppName);
    HAPPLICATION h = nullptr;
    // By the SKF signature the two 6s are the SO and user PIN retry counts and 255 is the
    // file-creation rights of the new application.
    rc = KV_SKF_CALL(list_, SKF_CreateApplication, handle_, appName.get(), soPin, 6u, userPin, 6u,
                     255u, &h);
    // The PIN copies are wiped before the result is checked, so a failure leaves none on the
    // stack.
    kv::plat::SecureWipe(soPin, sizeof soPin);
    kv::plat::SecureWipe(userPin, sizeof userPin);
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_CreateApplication  ERR[%#x]", rc);
        return rc;
    }
    // The application is closed at once; a later GetAllInfo opens it again as a child node.
    rc = KV_SKF_CALL(list_, SKF_CloseApplication, h);
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_CloseApplication  ERR[%#x]", rc);
        return rc;
    }
    return 0;
}

int CDevObject::IsPresent() {
    std::uint8_t r[8];
    // Any code other than SAR_OK counts as absent; the random bytes only serve as a probe and are
    // wiped.
    std::uint32_t rc = KV_SKF_CALL(list_, SKF_GenRandom, handle_, r, 8u);
    kv::plat::SecureWipe(r, sizeof r);
    return rc == SAR_OK ? 1 : 0;
}

int CDevObject::CheckDefaultPIN() {
    for (CApplicationObj* app : apps_) {
        if (app == nullptr) continue;
        // A state that cannot be read says nothing about the PIN: no prompt
        // and no "locked" balloon for it.
        if (app->IsDefaultPINFromSKF() != SAR_OK) continue;
        const bool isDefault = !app->PinChanged();
        // The first application that needs attention decides the result: a default PIN with
        // retries left posts the prompt and returns 1; no retries left posts the locked balloon
        // and returns 2 for a default PIN, 3 otherwise. A changed PIN with retries left moves on
        // to the next application.
        if (isDefault && app->Retries() > 0) {
            if (wnd_ != nullptr) wnd_->PostDefaultPinPrompt(app);
            return 1;
        }
        if (app->Retries() == 0) {
            if (wnd_ != nullptr) wnd_->PostBalloon(str::PinLocked, 0);
            return isDefault ? 2 : 3;
        }
    }
    return 0;
}

std::uint32_t CDevObject::GetDevPath(char* buffer, std::size_t size) const {
    if (buffer == nullptr) {
        LogWrite(1, "Null Pointer: szDevName");
        return kNullPointer;
    }
    // The buffer must hold the name and its terminator; e.g. a 12-character name needs size 13.
    if (size < name_.size() + 1) return kBufferTooSmall;
    std::memcpy(buffer, name_.c_str(), name_.size() + 1);
    return 0;
}

std::uint32_t CDevObject::GetSerialNumber(char* buffer, std::size_t size) const {
    if (buffer == nullptr) {
        LogWrite(1, "Null Pointer: szDevSN");
        return kNullPointer;
    }
    // serial_ is always terminated by CopyField, so strlen stays within its 33 bytes; it is empty
    // until GetDevInfoFromSKF has read the information.
    std::size_t n = std::strlen(serial_);
    if (size < n + 1) return kBufferTooSmall;
    std::memcpy(buffer, serial_, n + 1);
    return 0;
}

std::uint32_t CDevObject::GetCosVersion(char* buffer, std::size_t size) const {
    if (buffer == nullptr) {
        LogWrite(1, "Null Pointer: szCosVer");
        return kNullPointer;
    }
    // Four two-digit fields and three spaces take 11 characters plus the terminator, so 12 is the
    // smallest size that holds them all.
    if (size < 12) return kBufferTooSmall;
    std::snprintf(buffer, size, "%02X %02X %02X %02X", hwVersion_[0], hwVersion_[1], fwVersion_[0],
                  fwVersion_[1]);
    return 0;
}

void CDevObject::SetMDlgButton(ButtonPanel& panel) {
    // An unformatted token offers none of the PIN, label or initialise actions.
    if (unformatted_) {
        panel.EnableButton(IDC_CHANGE_PIN, false);
        panel.EnableButton(IDC_NODE_ACTION, false);
        panel.EnableButton(IDC_NODE_ACTION2, false);
        return;
    }
    panel.SetButtonText(IDC_NODE_ACTION, str::ChangeLabel);
    panel.SetButtonText(IDC_NODE_ACTION2, str::Initialise);
    panel.EnableButton(IDC_CHANGE_PIN, false);
    panel.EnableButton(IDC_NODE_ACTION, true);
    panel.EnableButton(IDC_NODE_ACTION2, true);
}

int CDevObject::ButtonClick(int id) {
    // Information and children are read again before any action, so the label dialog and
    // initialisation act on the token's current state; a read error shows a message and does
    // nothing else.
    std::uint32_t rc = GetAllInfo();
    if (rc != SAR_OK) {
        LogWrite(1, "更新设备信息失败[%#x]", rc);
        if (wnd_ != nullptr) wnd_->ShowMessage(this, str::UpdateDeviceInfoFailed, rc, kMsgOk);
        return 0;
    }
    if (wnd_ == nullptr) return 0;
    if (id == IDC_NODE_ACTION) {
        wnd_->ModifyDevLabel(this);
    } else if (id == IDC_NODE_ACTION2) {
        // -1 means device authentication was refused, which gets no message here.
        std::int64_t r = InitializeToken();
        if (r == 0)
            wnd_->ShowMessage(this, str::InitSucceeded, 0, kMsgOk);
        else if (r != -1)
            wnd_->ShowMessage(this, str::InitFailed, 0, kMsgOk);
    } else if (id == IDC_VIEW_VERSION) {
        wnd_->ShowVersion(this);
    }
    // Every action, an unknown id included, ends with a refresh and a tree update.
    wnd_->StartRefresh();
    wnd_->UpdateTreeUI();
    return 0;
}

TreeItem CDevObject::UpdateUI(TreeSink& sink) {
    // The token item is inserted with parent 0 and selected, then each application adds its own
    // subtree under it before the item is expanded.
    TreeItem item = sink.Insert(0, LabelText(), kImageToken, this);
    sink.Select(item);
    for (CApplicationObj* app : apps_)
        if (app != nullptr) app->UpdateUIApp(sink, item);
    sink.Expand(item);
    return item;
}

void CDevObject::DumpToLog() const {
    LogWrite(4,
             "device %s serial %s label %s version %02x %02x %02x %02x state %s applications %zu",
             name_.c_str(), serial_, LabelText().c_str(), hwVersion_[0], hwVersion_[1],
             fwVersion_[0], fwVersion_[1], unformatted_ ? "unformatted" : "normal", appCount_);
    for (CApplicationObj* app : apps_) {
        if (app == nullptr) continue;
        LogWrite(4, "  application %s PIN %s retries %u containers %zu files %zu",
                 app->Name().c_str(), app->PinChanged() ? "changed" : "default", app->Retries(),
                 app->ContainerCount(), app->FileCount());
        // Containers and files are looked up by the same slot index 0..63 and empty slots are
        // skipped, so gaps in either list do not stop the dump; algorithm type 1 is logged as RSA,
        // any other as SM2.
        for (std::size_t i = 0; i < kMaxNodes; ++i) {
            if (CContainObj* c = app->Container(i)) {
                LogWrite(4, "    container %s algorithm %s", c->Name().c_str(),
                         c->GetAlgType() == 1 ? "RSA" : "SM2");
            }
            if (CFileObj* f = app->File(i)) {
                const FILEATTRIBUTE& a = f->Info();
                LogWrite(4, "    file %s size %u read 0x%08x write 0x%08x", f->Name().c_str(),
                         a.FileSize, a.ReadRights, a.WriteRights);
            }
        }
    }
}

}  // namespace kv::tool
