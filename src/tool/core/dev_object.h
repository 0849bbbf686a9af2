// CDevObject: the token node. It holds the SKF device handle of one present
// token, its device information and up to 64 application nodes, and carries
// out the token's operations: reading, label, device authentication,
// deletion of applications and initialisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/core/item_obj.h"
#include "tool/core/skf_binding.h"

namespace kv::tool {

class CApplicationObj;

inline constexpr std::size_t kMaxNodes = 64;   // applications, containers, files
inline constexpr std::size_t kMaxTokens = 16;  // names taken from SKF_EnumDev
inline constexpr std::size_t kTokenNameSize = 260;
inline constexpr std::size_t kNodeNameMax = 63;  // application, container and file names
inline constexpr std::uint32_t kUnformattedAnswer = 0x80006A81;
inline constexpr std::uint32_t kNullPointer = 0x1000000B;
inline constexpr std::uint32_t kBufferTooSmall = 0x10000003;
// The single application of a token that the tool initialises.
inline constexpr const char* kInitAppName = "REVA-Zuzivezudiz";
inline constexpr const char* kInitLabel = "Kalvio UKey";

class CDevObject : public CItemObj {
public:
    CDevObject(IMainWindow* wnd, const SKFFunctionList* list, const char* name);
    ~CDevObject() override;
    CDevObject(const CDevObject&) = delete;
    CDevObject& operator=(const CDevObject&) = delete;

    int GetType() const override { return kKindDevice; }
    void SetMDlgButton(ButtonPanel& panel) override;
    int ButtonClick(int id) override;

    // The serial numbers of the attached tokens (at most 16, each bounded to
    // 259 characters) into names.
    static std::uint32_t EnumToken(const SKFFunctionList* list, char (*names)[kTokenNameSize],
                                   std::size_t* count);

    std::uint32_t OpenToken();
    std::uint32_t GetDevInfoFromSKF();
    std::uint32_t EnumAppFromSKF();
    std::uint32_t GetAllInfo();
    std::uint32_t SetDevLabelFromSKF(const char* label, std::size_t length);
    // Device authentication with the typed key (the first 16 bytes), or with
    // the factory key of the suite settings when key is null.
    std::uint32_t AuthenticateDevice(const char* key = nullptr, std::size_t keyLength = 0);
    // 0, -1 (not authenticated) or the SKF code.
    std::int64_t DeleteApplication(const char* appName);
    std::int64_t InitializeToken();
    // 1 when the token answers SKF_GenRandom.
    int IsPresent();
    // 0 nothing, 1 default PIN prompt posted, 2 default PIN locked, 3 PIN locked.
    int CheckDefaultPIN();

    // The token's name (its serial number as found), kept under its
    // historical name: 0, kNullPointer or kBufferTooSmall.
    std::uint32_t GetDevPath(char* buffer, std::size_t size) const;
    std::uint32_t GetSerialNumber(char* buffer, std::size_t size) const;
    // "%02X %02X %02X %02X": hardware major, minor, firmware major, minor.
    std::uint32_t GetCosVersion(char* buffer, std::size_t size) const;
    // The tree text: "Unformatted Device" or the label (UTF-8, invalid bytes
    // replaced).
    std::string LabelText() const;

    // Tree building: the token item, its applications, containers and files.
    TreeItem UpdateUI(TreeSink& sink);
    // A level-4 dump of what was read (no PIN).
    void DumpToLog() const;

    const std::string& Name() const { return name_; }
    const char* SerialNumber() const { return serial_; }
    const char* Label() const { return label_; }
    bool Unformatted() const { return unformatted_; }
    int RawSignMode() const { return rawSignMode_; }
    const std::uint8_t* HwVersion() const { return hwVersion_; }
    const std::uint8_t* FwVersion() const { return fwVersion_; }
    DEVHANDLE Handle() const { return handle_; }
    std::size_t AppCount() const { return appCount_; }
    CApplicationObj* App(std::size_t i) const { return i < kMaxNodes ? apps_[i] : nullptr; }
    IMainWindow* Window() const { return wnd_; }
    const SKFFunctionList* List() const { return list_; }

private:
    void DestroyApps();

    IMainWindow* wnd_;
    const SKFFunctionList* list_;
    bool unformatted_ = false;
    std::string name_;
    DEVHANDLE handle_ = nullptr;
    char serial_[33] = {};
    std::uint8_t hwVersion_[2] = {};
    std::uint8_t fwVersion_[2] = {};
    char label_[65] = {};
    CApplicationObj* apps_[kMaxNodes] = {};
    std::size_t appCount_ = 0;
    int rawSignMode_ = 1;
};

// SKF_ConnectDev(path) and SKF_GetDevInfo: on success the serial number
// replaces the path in the 260-byte buffer; disconnects in every case.
std::uint32_t ProbeSkfDevice(const SKFFunctionList* list, char (&path)[kTokenNameSize]);

}  // namespace kv::tool
