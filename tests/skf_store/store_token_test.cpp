// Containers, certificates and files through the SKF exports against
// simulated tokens in both application modes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child.h"
#include "common/suite_settings.h"
#include "refuse_syscall.h"
#include <cstring>
#include <string>
#include <vector>

#include "skf_sim.h"

namespace skftest {
namespace {

// Stops a test whose set-up helper failed.
#define PREPARE(step) ASSERT_NO_FATAL_FAILURE(step)

// A DER SEQUENCE of total length n (long form with two length bytes).
Bytes Cert(std::size_t n, uint8_t fill) {
    Bytes c(n, fill);
    c[0] = 0x30;
    c[1] = 0x82;
    c[2] = uint8_t((n - 4) >> 8);
    c[3] = uint8_t(n - 4);
    return c;
}

// The rename form of a file name: old label and id, new label and id.
PageName RenameName(const std::string& label, const std::string& id, const std::string& newLabel,
                    const std::string& newId) {
    std::string first = ExtBytes(label, id, 0, 0);
    first.resize(label.size() + 1 + (id.empty() ? 0 : id.size() + 1) + 1 + 7);
    std::string second = ExtBytes(newLabel, newId, 0, 0);
    second.resize(newLabel.size() + 1 + (newId.empty() ? 0 : newId.size() + 1) + 1 + 7);
    return PageName(first + second + std::string(8, '\0'));
}

class StoreModes : public SkfSimTest, public ::testing::WithParamInterface<bool> {
protected:
    void Open() {
        if (GetParam()) {
            OpenMultiApp();
        } else {
            OpenOneApp();
        }
    }
    HCONTAINER Create(const PageName& name, ULONG expect = SAR_OK) {
        HCONTAINER c = nullptr;
        PageName n = name;
        EXPECT_EQ(SKF(SKF_CreateContainer)(app_, n.data(), &c), expect) << name.c_str();
        return c;
    }
    HCONTAINER OpenCon(const PageName& name, ULONG expect = SAR_OK) {
        HCONTAINER c = nullptr;
        PageName n = name;
        EXPECT_EQ(SKF(SKF_OpenContainer)(app_, n.data(), &c), expect) << name.c_str();
        return c;
    }
    ULONG Type(HCONTAINER c) {
        ULONG t = 99;
        EXPECT_EQ(SKF(SKF_GetContainerType)(c, &t), SAR_OK);
        return t;
    }
};

TEST_P(StoreModes, ContainersWithExtendedNamesTypesAndRename) {
    PREPARE(Open());
    EXPECT_EQ(Containers(app_).size(), 0u);
    ULONG size = 0;
    ASSERT_EQ(SKF(SKF_EnumContainer)(app_, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 2u) << "an empty list is two NUL bytes";

    HCONTAINER c1 = Create(ExtName("C1", "abc", 0, 0));
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(Type(c1), CONTAINER_TYPE_EMPTY);
    HCONTAINER again = OpenCon("C1");  // the plain label reaches it
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(SKF(SKF_CloseContainer)(again), SAR_OK);
    OpenCon(ExtName("C1", "abd", 0, 0), SAR_FAIL);
    Create("C1", SAR_FAIL);  // the name exists

    // Key pairs decide the type.
    ULONG rv = 0;
    ECCPUBLICKEYBLOB eccPub{};
    rv = SKF(SKF_GenECCKeyPair)(c1, SGD_SM2_1, &eccPub);
    if (rv != SAR_NOTSUPPORTYETERR) {
        ASSERT_EQ(rv, SAR_OK);
        EXPECT_EQ(Type(c1), CONTAINER_TYPE_SM2);
        HCONTAINER r = Create("R1");
        RSAPUBLICKEYBLOB rsaPub{};
        ASSERT_EQ(SKF(SKF_GenRSAKeyPair)(r, 1024, &rsaPub), SAR_OK);
        EXPECT_EQ(Type(r), CONTAINER_TYPE_RSA);
        // An SM2 pair next to an RSA pair would make the record lie.
        EXPECT_EQ(SKF(SKF_GenECCKeyPair)(r, SGD_SM2_3, &eccPub), SAR_KEYINFOTYPEERR);
        EXPECT_EQ(Type(r), CONTAINER_TYPE_RSA);
        SKF(SKF_CloseContainer)(r);
        std::string n = "R1";
        EXPECT_EQ(SKF(SKF_DeleteContainer)(app_, n.data()), SAR_OK);
    }

    // Listing in the object-id form once, then plain again.
    rv = SKF(SKF_P11UseObjIDOn)(app_);
    if (rv == SAR_OK) {
        std::vector<std::string> l = Containers(app_);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].substr(0, 7), std::string("C1@\x03"
                                                 "abc"));
        EXPECT_NE(l[0].find("@OneApp@"), std::string::npos);
    }
    std::vector<std::string> plain = Containers(app_);
    ASSERT_EQ(plain, std::vector<std::string>{"C1"});

    // Rename through the index, no handle made. The first container of an
    // empty token has index 0; the object-id listing tells it when answered.
    int index = 0;
    std::vector<char> one(512, 0);
    ULONG n = one.size();
    if (SKF(SKF_P11UseObjIDOn)(app_) == SAR_OK) {
        ASSERT_EQ(SKF(SKF_EnumContainer)(app_, one.data(), &n), SAR_OK);
        index = std::string(one.data()).back() - '0';
    }
    HCONTAINER none = nullptr;
    PageName rename = ExtName("New", "xyz", index, 9);
    ASSERT_EQ(SKF(SKF_OpenContainer)(app_, rename.data(), &none), SAR_OK);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(Containers(app_), std::vector<std::string>{"New"});
    PageName missing = ExtName("Other", "q", 7, 9);
    EXPECT_EQ(SKF(SKF_OpenContainer)(app_, missing.data(), &none), SAR_FAIL);
    SKF(SKF_CloseContainer)(c1);

    // Names: the token keeps 124 characters, so 125 to 129 are refused (a
    // name cut on the token would reach its container no more); a name of
    // 124 is opened and deleted by that name; empty refused. The rename
    // form refuses the same names.
    for (std::size_t len : {125u, 126u, 127u, 128u, 129u})
        Create(std::string(len, 'L'), SAR_NAMELENERR);
    PageName longRename = ExtName(std::string(125, 'N'), "xyz", index, 9);
    EXPECT_EQ(SKF(SKF_OpenContainer)(app_, longRename.data(), &none), SAR_NAMELENERR);
    const std::string longest(124, 'L');
    SKF(SKF_CloseContainer)(Create(longest));
    std::vector<std::string> names = Containers(app_);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], longest);
    HCONTAINER reopened = OpenCon(longest);
    EXPECT_NE(reopened, nullptr);
    SKF(SKF_CloseContainer)(reopened);
    std::string del = longest;
    EXPECT_EQ(SKF(SKF_DeleteContainer)(app_, del.data()), SAR_OK);
    SKF(SKF_CloseContainer)(Create(longest));
    HCONTAINER h = nullptr;
    std::string empty;
    EXPECT_EQ(SKF(SKF_CreateContainer)(app_, empty.data(), &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF(SKF_CreateContainer)(app_, nullptr, &h), SAR_INVALIDPARAMERR);

    // The token holds four containers: a fifth answers GM/T 0016's code for it.
    for (const char* c : {"F2", "F3"}) SKF(SKF_CloseContainer)(Create(c));
    Create("F4", SAR_REACH_MAX_CONTAINER_COUNT);
    for (const std::string& name : Containers(app_)) {
        std::string d = name;
        EXPECT_EQ(SKF(SKF_DeleteContainer)(app_, d.data()), SAR_OK) << name;
    }
    EXPECT_TRUE(Containers(app_).empty());
    std::string gone = "New";
    EXPECT_EQ(SKF(SKF_DeleteContainer)(app_, gone.data()), SAR_FAIL);
}

TEST_P(StoreModes, CertificatesOfBothSlots) {
    PREPARE(Open());
    HCONTAINER c = Create("CERTS");
    ASSERT_NE(c, nullptr);
    ULONG len = 0;
    EXPECT_EQ(SKF(SKF_ExportCertificate)(c, TRUE, nullptr, &len), SAR_CERTNOTFOUNTERR);

    Bytes enc = Cert(788, 0xE1);
    EXPECT_EQ(SKF(SKF_ImportCertificate)(c, FALSE, enc.data(), 787), SAR_FAIL);
    EXPECT_EQ(SKF(SKF_ImportCertificate)(c, FALSE, enc.data(), 0), SAR_INVALIDPARAMERR);
    Bytes set = enc;
    set[0] = 0x31;
    EXPECT_EQ(SKF(SKF_ImportCertificate)(c, FALSE, set.data(), 788), SAR_FAIL);
    Bytes big = Cert(2049, 0x01);
    EXPECT_EQ(SKF(SKF_ImportCertificate)(c, FALSE, big.data(), 2049), SAR_FAIL);
    ASSERT_EQ(SKF(SKF_ImportCertificate)(c, FALSE, enc.data(), 788), SAR_OK);

    // A missing signature certificate: the exchange one answers.
    Bytes out(4096);
    len = out.size();
    ASSERT_EQ(SKF(SKF_ExportCertificate)(c, TRUE, out.data(), &len), SAR_OK);
    ASSERT_EQ(len, 788u);
    EXPECT_TRUE(std::equal(enc.begin(), enc.end(), out.begin()));

    Bytes sign = Cert(2048, 0x5A);
    ASSERT_EQ(SKF(SKF_ImportCertificate)(c, TRUE, sign.data(), 2048), SAR_OK);
    // A fresh container says RSA: sizes ask for two bytes more.
    len = 0;
    ASSERT_EQ(SKF(SKF_ExportCertificate)(c, TRUE, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 2050u);
    len = 2049;
    EXPECT_EQ(SKF(SKF_ExportCertificate)(c, TRUE, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2050u);
    ASSERT_EQ(SKF(SKF_ExportCertificate)(c, TRUE, out.data(), &len), SAR_OK);
    EXPECT_EQ(len, 2048u);
    EXPECT_TRUE(std::equal(sign.begin(), sign.end(), out.begin()));

    // An SM2 container answers the exact size.
    ECCPUBLICKEYBLOB pub{};
    ULONG rv = SKF(SKF_GenECCKeyPair)(c, SGD_SM2_1, &pub);
    if (rv == SAR_OK) {
        SKF(SKF_CloseContainer)(c);
        c = OpenCon("CERTS");
        len = 0;
        ASSERT_EQ(SKF(SKF_ExportCertificate)(c, FALSE, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, 788u);
        len = 787;
        EXPECT_EQ(SKF(SKF_ExportCertificate)(c, FALSE, out.data(), &len), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, 788u);
    }
    SKF(SKF_CloseContainer)(c);
    // Deleting the container clears its certificates.
    std::string name = "CERTS";
    ASSERT_EQ(SKF(SKF_DeleteContainer)(app_, name.data()), SAR_OK);
    c = Create("CERTS");
    len = 0;
    EXPECT_EQ(SKF(SKF_ExportCertificate)(c, FALSE, nullptr, &len), SAR_CERTNOTFOUNTERR);
    SKF(SKF_CloseContainer)(c);
}

TEST_P(StoreModes, FilesCreatedWrittenReadListedAndDeleted) {
    PREPARE(Open());
    auto create = [&](const std::string& name, ULONG size) {
        std::string n = name;
        return SKF(SKF_CreateFile)(app_, n.data(), size, SECURE_ANYONE_ACCOUNT,
                                   SECURE_USER_ACCOUNT);
    };
    EXPECT_EQ(Files(app_).size(), 0u);
    ULONG size = 0;
    ASSERT_EQ(SKF(SKF_EnumFiles)(app_, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1u) << "an empty file list is one NUL byte";

    // Limits: the size after the name; names of 1..32 characters.
    EXPECT_EQ(create(std::string(33, 'n'), 16), SAR_NAMELENERR);
    EXPECT_EQ(create("Big", 0x1F001), SAR_NO_ROOM);
    ASSERT_EQ(create("Data1", 128), SAR_OK);
    EXPECT_EQ(create("Data1", 16), SAR_FILE_ALREADY_EXIST);

    std::string d1 = "Data1";
    Bytes data(128);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    EXPECT_EQ(SKF(SKF_WriteFile)(app_, d1.data(), 0, data.data(), 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF(SKF_WriteFile)(app_, d1.data(), 120, data.data(), 10), SAR_WRITEFILEERR);
    EXPECT_EQ(SKF(SKF_WriteFile)(app_, d1.data(), 0xFFFFFFF8u, data.data(), 16), SAR_WRITEFILEERR);
    ASSERT_EQ(SKF(SKF_WriteFile)(app_, d1.data(), 0, data.data(), 100), SAR_OK);
    ASSERT_EQ(SKF(SKF_WriteFile)(app_, d1.data(), 100, data.data() + 100, 28), SAR_OK);

    // Read in pieces.
    Bytes back;
    for (ULONG off = 0; off < 128; off += 40) {
        ULONG piece = off + 40 <= 128 ? 40 : 128 - off;
        ULONG len = 0;
        ASSERT_EQ(SKF(SKF_ReadFile)(app_, d1.data(), off, piece, nullptr, &len), SAR_OK);
        ASSERT_EQ(len, piece);
        Bytes buf(piece);
        len = piece - 1;
        EXPECT_EQ(SKF(SKF_ReadFile)(app_, d1.data(), off, piece, buf.data(), &len),
                  SAR_BUFFER_TOO_SMALL);
        len = piece;
        ASSERT_EQ(SKF(SKF_ReadFile)(app_, d1.data(), off, piece, buf.data(), &len), SAR_OK);
        back.insert(back.end(), buf.begin(), buf.end());
    }
    EXPECT_EQ(back, data);
    Bytes buf(16);
    ULONG len = buf.size();
    EXPECT_EQ(SKF(SKF_ReadFile)(app_, d1.data(), 124, 8, buf.data(), &len), SAR_INVALIDPARAMERR);
    std::string nofile = "Nope";
    EXPECT_EQ(SKF(SKF_ReadFile)(app_, nofile.data(), 0, 8, buf.data(), &len), SAR_FILE_NOT_EXIST);

    FILEATTRIBUTE info{};
    ASSERT_EQ(SKF(SKF_GetFileInfo)(app_, d1.data(), &info), SAR_OK);
    EXPECT_STREQ(info.FileName, "Data1");
    EXPECT_EQ(info.FileSize, 128u);
    EXPECT_EQ(info.ReadRights, SECURE_ANYONE_ACCOUNT);
    EXPECT_EQ(info.WriteRights, SECURE_USER_ACCOUNT);

    // An extended name: object id, IsPrivate 1, IsModifyable 0.
    PageName d = ExtName("D", "id", 1, 0);
    ASSERT_EQ(SKF(SKF_CreateFile)(app_, d.data(), 32, 0xFF, 0x10), SAR_OK);
    EXPECT_EQ(SKF(SKF_CreateFile)(app_, d.data(), 32, 0xFF, 0x10), SAR_FILE_ALREADY_EXIST);
    PageName de = ExtName("D", "ie", 0, 0);
    EXPECT_EQ(SKF(SKF_CreateFile)(app_, de.data(), 16, 0xFF, 0x10), SAR_OK);
    std::string plainD = "D";
    EXPECT_EQ(SKF(SKF_CreateFile)(app_, plainD.data(), 16, 0xFF, 0x10), SAR_FILE_ALREADY_EXIST);
    ASSERT_EQ(SKF(SKF_GetFileInfo)(app_, plainD.data(), &info), SAR_OK);
    EXPECT_EQ(info.FileSize, 32u);
    ULONG rv = SKF(SKF_P11UseObjIDOn)(app_);
    if (rv == SAR_OK) {
        std::vector<std::string> l = Files(app_);
        ASSERT_EQ(l.size(), 3u);
        EXPECT_EQ(l[0], "Data1@@OneApp@0@0");
        EXPECT_EQ(l[1], std::string("D@\x02id@OneApp@1@0"));
        EXPECT_EQ(l[2], std::string("D@\x02ie@OneApp@0@0"));
    }
    EXPECT_EQ(Files(app_), (std::vector<std::string>{"Data1", "D", "D"}));

    // Rename D (id) to E with e1; its contents stay.
    Bytes marker = {1, 2, 3, 4};
    PageName dId = ExtName("D", "id", 0, 0);
    ASSERT_EQ(SKF(SKF_WriteFile)(app_, dId.data(), 0, marker.data(), 4), SAR_OK);
    PageName rename = RenameName("D", "id", "E", "e1x");
    ASSERT_EQ(SKF(SKF_WriteFile)(app_, rename.data(), 0, marker.data(), 1), SAR_OK);
    std::string e = "E";
    Bytes four(4);
    len = 4;
    ASSERT_EQ(SKF(SKF_ReadFile)(app_, e.data(), 0, 4, four.data(), &len), SAR_OK);
    EXPECT_EQ(four, marker);
    // A rename onto a name in use is refused.
    PageName clash = RenameName("E", "e1x", "D", "ie");
    EXPECT_EQ(SKF(SKF_WriteFile)(app_, clash.data(), 0, marker.data(), 1), SAR_FILE_ALREADY_EXIST);
    PageName tooLong =
        std::string("E\0\0OneApp\0", 10) + std::string(33, 'x') + std::string("\0\0OneApp\0", 9);
    EXPECT_EQ(SKF(SKF_WriteFile)(app_, tooLong.data(), 0, marker.data(), 1), SAR_NAMELENERR);

    // A deletion names the object exactly, object id included.
    std::string dPlain = "D";
    EXPECT_EQ(SKF(SKF_DeleteFile)(app_, dPlain.data()), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(Files(app_).size(), 3u) << "a refused deletion leaves the file listed";
    for (const PageName& n :
         {PageName("Data1"), ExtName("E", "e1x", 0, 0), ExtName("D", "ie", 0, 0)}) {
        PageName f = n;
        EXPECT_EQ(SKF(SKF_DeleteFile)(app_, f.data()), SAR_OK) << f.c_str();
    }
    EXPECT_EQ(SKF(SKF_DeleteFile)(app_, d1.data()), SAR_FILE_NOT_EXIST);
    EXPECT_TRUE(Files(app_).empty());
}

// The process has no file descriptor left (the soft limit lowered to the
// descriptors open, the rest used up); given back when the object goes.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
        rlimit r = old_;
        r.rlim_cur = static_cast<rlim_t>(highest) + 1 + 32;
        if (r.rlim_cur > old_.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &r) != 0) return;
        lowered_ = true;
        for (int fd; (fd = ::dup(2)) >= 0;) fds_.push_back(fd);
        atLimit_ = errno == EMFILE;
    }
    ~DescriptorsUsedUp() {
        for (int fd : fds_) ::close(fd);
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    bool atLimit() const { return atLimit_; }

private:
    rlimit old_{};
    bool lowered_ = false;
    bool atLimit_ = false;
    std::vector<int> fds_;
};

// An extended file name whose NUL is the last byte of a page, its identifier
// in the next page, made by a program that has no descriptor left: the file
// keeps its identifier (a deletion by the plain label does not find it, one
// by the extended name does). Where the system cannot tell whether the
// caller's memory goes on (the kernel refuses the process reading itself and
// no descriptor is free for a pipe), the call fails and stores nothing: it
// never answers SAR_OK for a file without its identifier.
TEST_P(StoreModes, ExtendedNameAtTheDescriptorLimitKeepsItsIdentifierOrFails) {
    PREPARE(Open());
    {
        PageName ext = ExtName("Lim", "idlim", 1, 0);
        ULONG rv = 0;
        {
            DescriptorsUsedUp none;
            ASSERT_TRUE(none.atLimit());
            rv = SKF(SKF_CreateFile)(app_, ext.data(), 16, SECURE_ANYONE_ACCOUNT,
                                     SECURE_USER_ACCOUNT);
        }
        ASSERT_EQ(rv, SAR_OK);
        std::string plain = "Lim";
        EXPECT_EQ(SKF(SKF_DeleteFile)(app_, plain.data()), SAR_FILE_NOT_EXIST)
            << "the file was stored without its identifier";
        PageName again = ext;
        EXPECT_EQ(SKF(SKF_DeleteFile)(app_, again.data()), SAR_OK);
    }

    DEVINFO info{};
    ASSERT_EQ(SKF(SKF_GetDevInfo)(dev_, &info), SAR_OK);
    const std::string serial(info.SerialNumber, ::strnlen(info.SerialNumber, 32));
    const std::string appName = GetParam() ? "APP1" : "REVA-Zuzivezudiz";
    const std::string pin = GetParam() ? "12345678" : SuiteSettings_Get().factoryUserPin;
    PageName ext = ExtName("Blind", "idblind", 1, 0);
    // In a child of its own (a filter cannot be taken back); it connects
    // anew, since a forked child holds none of its parent's handles.
    // Exit codes: 0 refused as it should be, 1 SAR_OK, 2 another code,
    // 10.. set-up.
    const int code = kv_test::InChild([&]() -> int {
        std::string s = serial, a = appName, p = pin;
        DEVHANDLE d = nullptr;
        HAPPLICATION app = nullptr;
        ULONG retry = 0;
        if (SKF(SKF_ConnectDev)(s.data(), &d) != SAR_OK) return 10;
        if (SKF(SKF_OpenApplication)(d, a.data(), &app) != SAR_OK) return 11;
        if (SKF(SKF_VerifyPIN)(app, USER_TYPE, p.data(), &retry) != SAR_OK) return 12;
        if (!kv_test::RefuseSyscall(SYS_process_vm_readv, EPERM)) return 13;
        if (!kv_test::UseUpDescriptors()) return 14;
        const ULONG rv =
            SKF(SKF_CreateFile)(app, ext.data(), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
        return rv == SAR_OK ? 1 : rv == SAR_FAIL ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    std::string plain = "Blind";
    EXPECT_EQ(SKF(SKF_DeleteFile)(app_, plain.data()), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(SKF(SKF_DeleteFile)(app_, ext.data()), SAR_FILE_NOT_EXIST);
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Multi" : "One"; });

class StoreMulti : public SkfSimTest {};

TEST_F(StoreMulti, PinRulesAndTheAttributeFile) {
    PREPARE(OpenMultiApp());
    // Something to reach without a PIN.
    HCONTAINER c = nullptr;
    std::string cn = "C1";
    ASSERT_EQ(SKF(SKF_CreateContainer)(app_, cn.data(), &c), SAR_OK);
    SKF(SKF_CloseContainer)(c);
    std::string data1 = "Data1";
    ASSERT_EQ(SKF(SKF_CreateFile)(app_, data1.data(), 16, 0xFF, 0x10), SAR_OK);

    // A second handle of the same application has verified nothing.
    HAPPLICATION fresh = OpenApp("APP1");
    ASSERT_NE(fresh, nullptr);
    extraApps_.push_back(fresh);
    std::string attr = "P11_Attr_V1";
    EXPECT_EQ(SKF(SKF_CreateFile)(fresh, attr.data(), 64, 0xFF, 0x10), SAR_OK);
    Bytes v = {9, 8, 7};
    EXPECT_EQ(SKF(SKF_WriteFile)(fresh, attr.data(), 0, v.data(), 3), SAR_OK);
    Bytes r(3);
    ULONG len = 3;
    EXPECT_EQ(SKF(SKF_ReadFile)(fresh, attr.data(), 0, 3, r.data(), &len), SAR_OK);
    EXPECT_EQ(r, v);
    std::string data2 = "Data2";
    EXPECT_EQ(SKF(SKF_CreateFile)(fresh, data2.data(), 16, 0xFF, 0x10), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SKF(SKF_WriteFile)(fresh, data1.data(), 0, v.data(), 3), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SKF(SKF_ReadFile)(fresh, data1.data(), 0, 3, r.data(), &len), SAR_USER_NOT_LOGGED_IN);
    // Deleting needs the PIN too, also after the object-id switch.
    SKF(SKF_P11UseObjIDOn)(fresh);
    EXPECT_EQ(SKF(SKF_DeleteFile)(fresh, data1.data()), SAR_USER_NOT_LOGGED_IN);
    FILEATTRIBUTE info{};
    EXPECT_EQ(SKF(SKF_GetFileInfo)(fresh, data1.data(), &info), SAR_OK);
    EXPECT_EQ(Files(fresh).size(), 2u);

    std::string c2 = "C2";
    HCONTAINER h = nullptr;
    EXPECT_EQ(SKF(SKF_CreateContainer)(fresh, c2.data(), &h), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SKF(SKF_DeleteContainer)(fresh, cn.data()), SAR_USER_NOT_LOGGED_IN);
    // Opening needs no PIN; changing through the handle does.
    ASSERT_EQ(SKF(SKF_OpenContainer)(fresh, cn.data(), &h), SAR_OK);
    Bytes cert = Cert(100, 0x42);
    EXPECT_EQ(SKF(SKF_ImportCertificate)(h, FALSE, cert.data(), 100), SAR_USER_NOT_LOGGED_IN);
    SKF(SKF_CloseContainer)(h);
    // The rename form of a container is a change like the others.
    PageName rename = ExtName("New", "xyz", 0, 9);
    HCONTAINER none = nullptr;
    EXPECT_EQ(SKF(SKF_OpenContainer)(fresh, rename.data(), &none), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Containers(app_), std::vector<std::string>{"C1"});

    // Handles of one kind are refused where another is expected; a closed
    // container handle is no handle any more.
    ASSERT_EQ(SKF(SKF_OpenContainer)(fresh, cn.data(), &h), SAR_OK);
    EXPECT_EQ(SKF(SKF_CloseContainer)(app_), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF(SKF_CloseApplication)(h), SAR_INVALIDHANDLEERR);
    ASSERT_EQ(SKF(SKF_CloseContainer)(h), SAR_OK);
    ULONG type = 0;
    EXPECT_EQ(SKF(SKF_GetContainerType)(h, &type), SAR_INVALIDHANDLEERR);
}

TEST_F(StoreMulti, ApplicationsDoNotShareContainersOrFiles) {
    PREPARE(OpenMultiApp());
    HCONTAINER c = nullptr;
    std::string cn = "Mine";
    ASSERT_EQ(SKF(SKF_CreateContainer)(app_, cn.data(), &c), SAR_OK);
    SKF(SKF_CloseContainer)(c);
    std::string fn = "Shared";
    ASSERT_EQ(SKF(SKF_CreateFile)(app_, fn.data(), 16, 0xFF, 0x10), SAR_OK);

    HAPPLICATION other = CreateApp("APP2", "11112222");
    ASSERT_NE(other, nullptr);
    extraApps_.push_back(other);
    ASSERT_EQ(Verify(other, "11112222"), SAR_OK);
    EXPECT_TRUE(Containers(other).empty());
    EXPECT_TRUE(Files(other).empty());
    HCONTAINER h = nullptr;
    EXPECT_EQ(SKF(SKF_OpenContainer)(other, cn.data(), &h), SAR_FAIL);
    EXPECT_EQ(SKF(SKF_DeleteContainer)(other, cn.data()), SAR_FAIL);
    EXPECT_EQ(SKF(SKF_DeleteFile)(other, fn.data()), SAR_FILE_NOT_EXIST);
    FILEATTRIBUTE info{};
    EXPECT_EQ(SKF(SKF_GetFileInfo)(other, fn.data(), &info), SAR_FILE_NOT_EXIST);
    // Another application's label is not shared, not even with another id.
    PageName sameLabel = ExtName("Shared", "x", 0, 0);
    EXPECT_EQ(SKF(SKF_CreateFile)(other, sameLabel.data(), 16, 0xFF, 0x10), SAR_FILE_ALREADY_EXIST);
    // Everything is still the first application's.
    EXPECT_EQ(Containers(app_), std::vector<std::string>{"Mine"});
    EXPECT_EQ(Files(app_), std::vector<std::string>{"Shared"});
    ASSERT_EQ(SKF(SKF_OpenContainer)(app_, cn.data(), &h), SAR_OK);
    SKF(SKF_CloseContainer)(h);
}

}  // namespace
}  // namespace skftest
