// kv-p11-key-writer: another program that changes a token's key pairs while a
// PKCS #11 client keeps its handles, through one of two faces. The user PIN
// is the first line of standard input.
//
//   kv-p11-key-writer skf SERIAL churn NAME PROGRESS  < PIN
//       makes container NAME with an RSA-1024 signing pair generated on the
//       token and deletes it again, round after round, until a file
//       PROGRESS.stop is there; the number of rounds done is written to the
//       file PROGRESS after each round
//   kv-p11-key-writer skf SERIAL remake LABEL ID BITS [CERT] < PIN
//       deletes the container of that label and identifier (the extended
//       name the SKF library gives PKCS #11 containers; ID "" for a plain
//       name) and makes it again under the same name with a new RSA signing
//       pair of BITS bits (and the certificate of the DER file CERT in its
//       signature file)
//   kv-p11-key-writer skf SERIAL delete LABEL ID       < PIN
//       deletes that container
//   kv-p11-key-writer skf SERIAL swap NAME_A NAME_B   < PIN
//       gives container NAME_A the name (label and identifier) of NAME_B and
//       the other way round, as the SKF library renames containers (the
//       extended name with its token number and 9)
//   kv-p11-key-writer p11 MODULE remake LABEL ID KEY < PIN
//       destroys the container of that label and CKA_ID (through its signing
//       pair's private key) and generates a new pair of KEY ("rsa:BITS" or
//       "sm2") with the same names: the signing pair for an ID ending in
//       "#1", else the exchange pair
//   kv-p11-key-writer p11 MODULE swap LABEL_A ID_A LABEL_B ID_B < PIN
//       gives the private key of LABEL_A and ID_A the label and CKA_ID of
//       the other and the other way round (C_SetAttributeValue)
//
// Exit status 0 when all was done; 1 with the failing step and its code on
// standard output; 2 for a usage or load error.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cryptoki.h"
#include "p11_vendor.h"
#include "skf_lib.h"

namespace {

int Failed(const std::string& step, unsigned long code) {
    std::printf("%s 0x%08lx\n", step.c_str(), code);
    return 1;
}

int Usage() {
    std::fputs(
        "usage: kv-p11-key-writer skf SERIAL churn NAME PROGRESS | remake LABEL ID BITS [CERT] |\n"
        "                             delete LABEL ID | swap NAME_A NAME_B\n"
        "       kv-p11-key-writer p11 MODULE remake LABEL ID rsa:BITS|sm2 |\n"
        "                             swap LABEL_A ID_A LABEL_B ID_B   (PIN on standard input)\n",
        stderr);
    return 2;
}

// ---- The SKF face ----

class SkfWriter {
public:
    explicit SkfWriter(skf_test::SkfLib& lib) : lib_(lib) {}
    ~SkfWriter() {
        if (app_ != nullptr) lib_->SKF_CloseApplication(app_);
        if (dev_ != nullptr) lib_->SKF_DisConnectDev(dev_);
    }

    // Connects, opens the first application and verifies the user PIN.
    int Open(std::string serial, const char* pin) {
        ULONG rc = lib_->SKF_ConnectDev(serial.data(), &dev_);
        if (rc != SAR_OK) return Failed("connect", rc);
        char apps[256] = {};
        ULONG size = sizeof apps, retries = 0;
        rc = lib_->SKF_EnumApplication(dev_, apps, &size);
        if (rc != SAR_OK) return Failed("enum", rc);
        rc = lib_->SKF_OpenApplication(dev_, apps, &app_);
        if (rc != SAR_OK) return Failed("open", rc);
        rc = lib_->SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>(pin), &retries);
        return rc == SAR_OK ? 0 : Failed("verify", rc);
    }

    // A container of this name with a new RSA signing pair (and this
    // certificate beside it).
    int Make(const std::string& name, ULONG bits, std::vector<BYTE> cert = {}) {
        Name n(name);
        HCONTAINER con = nullptr;
        ULONG rc = lib_->SKF_CreateContainer(app_, n.text, &con);
        if (rc != SAR_OK) return Failed("create " + name, rc);
        RSAPUBLICKEYBLOB blob{};
        const char* step = "generate";
        rc = lib_->SKF_GenRSAKeyPair(con, bits, &blob);
        if (rc == SAR_OK && !cert.empty()) {
            step = "certificate";
            rc = lib_->SKF_ImportCertificate(con, TRUE, cert.data(),
                                             static_cast<ULONG>(cert.size()));
        }
        lib_->SKF_CloseContainer(con);
        return rc == SAR_OK ? 0 : Failed(step + (" " + name), rc);
    }

    int Delete(const std::string& name) {
        Name n(name);
        const ULONG rc = lib_->SKF_DeleteContainer(app_, n.text);
        return rc == SAR_OK ? 0 : Failed("delete " + name, rc);
    }

    // The two containers' names exchanged: the token keeps each one's
    // label and identifier in its record, renamed by the extended name that
    // carries the container's token number and the second number 9.
    int Swap(const std::string& a, const std::string& b) {
        Listed la, lb;
        if (int e = Find(a, &la); e != 0) return e;
        if (int e = Find(b, &lb); e != 0) return e;
        const Listed spare{"swap", "swap", la.number};
        for (const auto& [from, to] : {std::pair{la, spare}, {lb, la}, {la, lb}}) {
            std::string name = to.label + '\0';
            if (!to.id.empty()) name += static_cast<char>(to.id.size()) + to.id;
            name += std::string(1, '\0') + "OneApp" + '\0' + static_cast<char>('0' + from.number) +
                    '\0' + '9' + '\0' + '\0';
            Name n(name);
            HCONTAINER con = nullptr;
            const ULONG rc = lib_->SKF_OpenContainer(app_, n.text, &con);
            if (rc != SAR_OK) return Failed("rename " + from.label + " to " + to.label, rc);
            if (con != nullptr) lib_->SKF_CloseContainer(con);
        }
        return 0;
    }

private:
    // A name in zero-filled room of its own (the library reads past it).
    struct Name {
        explicit Name(const std::string& s) {
            std::memcpy(text, s.data(), s.size() < sizeof text - 1 ? s.size() : sizeof text - 1);
        }
        char text[256] = {};
    };
    // A container as the object-id listing names it: label '@' length byte
    // and id '@' "OneApp" '@' token number.
    struct Listed {
        std::string label, id;
        int number = -1;
    };
    int Find(const std::string& label, Listed* out) {
        lib_->SKF_P11UseObjIDOn(app_);
        std::vector<char> list(8192, 0);
        ULONG size = static_cast<ULONG>(list.size());
        const ULONG rc = lib_->SKF_EnumContainer(app_, list.data(), &size);
        if (rc != SAR_OK) return Failed("list", rc);
        for (const std::string& entry : skf_test::SplitList(list.data(), size)) {
            const std::size_t at = entry.rfind("@OneApp@");
            if (at == std::string::npos || at + 9 != entry.size()) continue;
            const std::size_t sep = entry.find('@');
            if (entry.compare(0, sep, label) != 0 || sep != label.size()) continue;
            out->label = label;
            if (sep + 1 < at) out->id = entry.substr(sep + 2, at - sep - 2);
            out->number = entry[at + 8] - '0';
            return 0;
        }
        return Failed("find " + label, 0);
    }

    skf_test::SkfLib& lib_;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
};

int Skf(const std::vector<std::string>& args, const char* pin) {
    skf_test::SkfLib lib;
    if (!lib.ok()) {
        std::fprintf(stderr, "%s\n", lib.error().c_str());
        return 2;
    }
    SkfWriter w(lib);
    if (int e = w.Open(args[0], pin); e != 0) return e;
    const std::string& what = args[1];
    if (what == "churn" && args.size() == 4) {
        const std::string stop = args[3] + ".stop";
        for (unsigned long round = 1; !std::ifstream(stop).is_open(); ++round) {
            if (int e = w.Make(args[2], 1024); e != 0) return e;
            if (int e = w.Delete(args[2]); e != 0) return e;
            std::ofstream(args[3], std::ios::trunc) << round << "\n";
        }
        return 0;
    }
    // The container's name as the SKF library takes it: the label, and the
    // identifier behind it in the extended form.
    const std::string named =
        args.size() < 4 || args[3].empty()
            ? std::string()
            : args[2] + '\0' + static_cast<char>(args[3].size()) + args[3] + '\0' + "OneApp";
    if (what == "remake" && (args.size() == 5 || args.size() == 6)) {
        const std::string name = named.empty() ? args[2] : named;
        std::vector<BYTE> cert;
        if (args.size() == 6) {
            std::ifstream in(args[5], std::ios::binary);
            cert.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (cert.empty()) return Usage();
        }
        if (int e = w.Delete(name); e != 0) return e;
        return w.Make(name, static_cast<ULONG>(std::stoul(args[4])), cert);
    }
    if (what == "delete" && args.size() == 4) return w.Delete(named.empty() ? args[2] : named);
    if (what == "swap" && args.size() == 4) return w.Swap(args[2], args[3]);
    return Usage();
}

// ---- The PKCS #11 face ----

struct P11 {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;

    // The private key of this label and CKA_ID, or CK_INVALID_HANDLE.
    CK_OBJECT_HANDLE PrivateKey(const std::string& label, const std::string& id) const {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(s, t, 3) != CKR_OK) return CK_INVALID_HANDLE;
        if (f->C_FindObjects(s, &h, 1, &n) != CKR_OK || n != 1) h = CK_INVALID_HANDLE;
        f->C_FindObjectsFinal(s);
        return h;
    }
    CK_RV Rename(CK_OBJECT_HANDLE h, const std::string& label, const std::string& id) const {
        CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        return f->C_SetAttributeValue(s, h, t, 2);
    }
};

int Pkcs11(const std::vector<std::string>& args, const char* pin) {
    void* lib = ::dlopen(args[0].c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = lib == nullptr
                   ? nullptr
                   : reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    P11 p;
    if (get == nullptr || get(&p.f) != CKR_OK) {
        std::fprintf(stderr, "%s: %s\n", args[0].c_str(), ::dlerror());
        return 2;
    }
    CK_RV rv = p.f->C_Initialize(nullptr);
    if (rv != CKR_OK) return Failed("C_Initialize", rv);
    CK_SLOT_ID slot = 0;
    CK_ULONG slots = 1;
    rv = p.f->C_GetSlotList(CK_TRUE, &slot, &slots);
    if (rv == CKR_OK && slots == 0) rv = CKR_TOKEN_NOT_PRESENT;
    if (rv == CKR_OK)
        rv = p.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &p.s);
    if (rv == CKR_OK)
        rv = p.f->C_Login(p.s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                          std::strlen(pin));
    if (rv != CKR_OK) return Failed("open", rv);
    int result = Usage();
    const std::string& what = args[1];
    if (what == "remake" && args.size() == 5) {
        // The container goes with its signing pair's private key.
        const std::string &label = args[2], &id = args[3];
        const bool exchange = id.size() < 2 || id.compare(id.size() - 2, 2, "#1") != 0;
        const CK_OBJECT_HANDLE old = p.PrivateKey(label, exchange ? id + "#1" : id);
        rv = old == CK_INVALID_HANDLE ? CKR_OBJECT_HANDLE_INVALID : p.f->C_DestroyObject(p.s, old);
        if (rv != CKR_OK) {
            result = Failed("C_DestroyObject", rv);
        } else {
            const bool sm2 = args[4] == "sm2";
            CK_MECHANISM m{sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_ULONG bits = sm2 ? 256 : std::stoul(args[4].substr(4));
            CK_BBOOL yes = CK_TRUE, decrypt = exchange ? CK_TRUE : CK_FALSE;
            CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},
                                   {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                   {CKA_ID, const_cast<char*>(id.data()), id.size()},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits}};
            CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1},
                                   {CKA_PRIVATE, &yes, 1},
                                   {CKA_DECRYPT, &decrypt, 1},
                                   {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                   {CKA_ID, const_cast<char*>(id.data()), id.size()}};
            CK_OBJECT_HANDLE pub = 0, pri = 0;
            rv = p.f->C_GenerateKeyPair(p.s, &m, pubT, sm2 ? 3 : 4, priT, 5, &pub, &pri);
            result = rv == CKR_OK ? 0 : Failed("C_GenerateKeyPair", rv);
        }
    } else if (what == "swap" && args.size() == 6) {
        const CK_OBJECT_HANDLE a = p.PrivateKey(args[2], args[3]);
        const CK_OBJECT_HANDLE b = p.PrivateKey(args[4], args[5]);
        rv = a == CK_INVALID_HANDLE || b == CK_INVALID_HANDLE ? CKR_OBJECT_HANDLE_INVALID : CKR_OK;
        // The identifiers are unique among the containers: one goes aside
        // first.
        if (rv == CKR_OK) rv = p.Rename(a, "swap", "swap#1");
        if (rv == CKR_OK) rv = p.Rename(b, args[2], args[3]);
        if (rv == CKR_OK) rv = p.Rename(a, args[4], args[5]);
        result = rv == CKR_OK ? 0 : Failed("C_SetAttributeValue", rv);
    }
    p.f->C_Finalize(nullptr);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    char pin[64] = {};
    if (std::fgets(pin, sizeof pin, stdin) == nullptr) return 2;
    pin[std::strcspn(pin, "\r\n")] = '\0';
    const std::string face = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    const int result = face == "skf" ? Skf(args, pin) : face == "p11" ? Pkcs11(args, pin) : Usage();
    std::memset(pin, 0, sizeof pin);
    return result;
}
