// CP11AttrStore: the PKCS #11 attribute store of one open token, held by its
// token context (DevTokenCtx::attrStore). It keeps the labels, CKA_IDs and
// data-object flags that SKF containers and files lack (p11_attr_image.h) in
// one of three homes: the context in object-id mode (rebuilt from the token's
// names at every open), the token file "P11_Attr_V1", or the per-user
// temporary file. It brings the image in line with the token at open, changes
// one record per object change in one whole-image write, and takes care of
// the names this library gives what no listing may show yet
// (hidden_names.h): listing them, renaming them into place, and removing at
// login what killed writers and ended processes left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attrstore/p11_attr_image.h"
#include "include/cryptoki.h"

class CSkfAccess;
struct DevTokenCtx;

namespace p11attr {

// Record operations.
inline constexpr CK_ULONG kOptCreate = 1;
inline constexpr CK_ULONG kOptDelete = 2;
inline constexpr CK_ULONG kOptModify = 7;

}  // namespace p11attr

class CP11AttrStore {
public:
    // A store for the open context ctx; nothing is read before Open.
    CP11AttrStore(CSkfAccess& skf, DevTokenCtx* ctx);
    ~CP11AttrStore();
    CP11AttrStore(const CP11AttrStore&) = delete;
    CP11AttrStore& operator=(const CP11AttrStore&) = delete;

    // Reads the image from its home (a new one when none is stored) and
    // brings it in line with the token; the context keeps it where its mode
    // keeps one. An image whose tables are damaged keeps the token closed.
    CK_RV CheckVersion();
    // The image the context holds (null where it keeps none).
    const p11attr::P11AttrImage* Held() const { return _held.get(); }

    // The image the record operations start from: the context's copy, or the
    // stored image (the temporary file, read afresh) where it keeps none.
    CK_RV CurrentImage(p11attr::P11AttrImage& image);
    // Reads or writes the image in its home.
    CK_RV ReadAttrImage(p11attr::P11AttrImage& image);
    CK_RV WriteAttrImage(const p11attr::P11AttrImage& image);
    // The per-user temporary file of the token (its serial number in the name).
    std::string AttrTempPath();

    // Several changes of the image in one whole-image write wherever it
    // lives; the context's copy changes only once the write is done.
    struct AttrPiece {
        std::size_t offset;
        const void* data;
        std::size_t length;
    };
    CK_RV WriteAttrPieces(const AttrPiece* pieces, std::size_t count);
    // One change of the image, by edit, which gets the image to change and
    // the context's copy from before (null when it keeps none). Where other
    // processes write the stored image (the token file, the temporary file),
    // the image edit gets is the stored one read afresh under the token's
    // lock, which stays held until the changed image is stored, so that no
    // process's records are lost to another's write; an image edit leaves as
    // it was is not written. Elsewhere edit changes a copy of the context's
    // own image. The context's copy becomes the changed image once it is
    // stored; what other processes changed meanwhile counts for
    // TakeChanges. edit's failure is answered as it stands.
    using Edit =
        std::function<CK_RV(p11attr::P11AttrImage& image, const p11attr::P11AttrImage* before)>;
    CK_RV Change(const Edit& edit);
    // Whether other processes write the image too (the stored modes).
    bool Shared() const;
    CK_RV WriteObjAttr(std::size_t offset, const void* data, std::size_t length);

    // Creates (the first free slot; record->index is set to it), deletes (the
    // used record of the record's name and application) or modifies (the
    // slot of record->index) one record; a record's content and its slot flag
    // go in one image write. image, when given, is the caller's copy and
    // follows the change; the table walked is that copy, or the current
    // image without one. Other operations do nothing and answer 0. A full
    // table, an unknown record or a record whose slot index is not its place
    // answers 0xFFFFFFFF with nothing written.
    CK_RV OptCont(p11attr::ContRecord* record, CK_ULONG operation, p11attr::P11AttrImage* image);
    CK_RV OptFile(p11attr::FileRecord* record, CK_ULONG operation, p11attr::P11AttrImage* image);

    // A container's SKF name from its record: the name the token listed it
    // by (object-id mode, while the record keeps the listed id); else, in
    // object-id mode with a CKA_ID, the extended name this library writes
    // for it, with both numbers empty.
    std::string ContainerName(const p11attr::ContRecord& record) const;
    // The container's whole label on the token (a record keeps 63 bytes).
    std::string ContainerLabel(const p11attr::ContRecord& record) const;
    // Whether the container's signing pair answers its identifier as it
    // stands (object-id mode only: the "~S|" form of its name).
    bool SigningPairId(const p11attr::ContRecord& record) const;

    // The token application's containers or files as the object-id listing
    // names them; the application must be open in the context. Raw SKF result.
    std::uint32_t ListNames(bool containers, std::vector<p11attr::ListedName>* out);
    // The names that open each container of the token application (open in
    // the context), as SKF_OpenContainer takes them. Raw SKF result.
    std::uint32_t ContainerAddresses(std::vector<std::string>* out);
    // What every application of the token holds, as its listings name it:
    // containers and files, the library's own files counted apart.
    struct TokenListing {
        struct Named {
            std::string name, app;
        };
        std::vector<Named> conts, files;
        std::size_t ownFiles = 0;  // "P11_Attr_V1", "P11_KeyOrigin_V1"
        bool origins = false;      // the list of keys given in clear is there
        // The token's data-object places in use.
        std::size_t Places() const { return files.size() + ownFiles; }
    };
    // Lists them; a token that fails under the listing fails it.
    CK_RV ListToken(TokenListing* out);
    // At the user's login: what killed writers and ended processes left
    // behind (hidden_names.h) is removed, or put in place. Does nothing when
    // the token's lock stays busy; the image follows the token.
    CK_RV RemoveLeftovers();
    // Brings the image in line with what the token holds now, for a context
    // kept open while other processes write: the stored image (the token
    // file, the temporary file) is read again; the context's own (object-id
    // mode) is read from the token's names again, every record that still
    // names an object keeping its slot, so that the references given out
    // stay with their objects.
    CK_RV ReconcileNow();
    // What ReconcileNow found since the last call: whether objects came or
    // went, and the container and file record slots (bit per slot) whose
    // object left or gave its slot to another object.
    struct Changes {
        bool changed = false;
        std::uint32_t conts = 0, files = 0;
    };
    Changes TakeChanges();
    // Renames a container made under a hidden name (open application in the
    // context): it takes label and id, keeps its token number (*tokenIndex).
    CK_RV RenameHiddenContainer(const std::string& hidden, const std::string& label,
                                const std::vector<std::uint8_t>& id, std::uint8_t* tokenIndex);
    // Renames a file (open application in the context) from plain name
    // `from` to label `to`, both with the identifier id: one token write.
    std::uint32_t RenameFile(const std::string& from, const std::string& to, const std::uint8_t* id,
                             std::size_t idLen);

private:
    // Brings the image in line with the token: lists it (ListToken), then
    // matches the records with what it found (MatchRecords); the stored
    // image is written when that changed it.
    CK_RV Reconcile(p11attr::P11AttrImage& image);
    // Drops the records of objects the listing lacks and gives the objects
    // it names without a record one (beyond the tables they are logged and
    // not listed). Whether the image changed.
    bool MatchRecords(p11attr::P11AttrImage& image, const TokenListing& listing);
    // Reads the stored image and brings it in line with the token (writing
    // it only when that changed it), under the token's lock in the stored
    // modes.
    CK_RV ReadAndReconcile(p11attr::P11AttrImage& image);
    // Whether the token's lock guards the stored image (a stand-in SKF
    // library of tests may have none).
    bool LockStored() const;
    // Notes for TakeChanges how `now` differs from the context's copy.
    void NoteChanges(const p11attr::P11AttrImage& now);

    // A container as the last object-id listing named it: the record it got
    // (name as the record keeps it, application, id, flags), the whole label
    // and the id text the token keeps.
    struct ListedCont {
        std::string name, app, id;
        std::uint8_t flags;
        std::string label, idText;
    };
    const ListedCont* Listed(const p11attr::ContRecord& record) const;
    std::vector<ListedCont> _listedConts;
    CK_RV FindAttrFile();

    CSkfAccess& _skf;
    DevTokenCtx* _ctx;
    // The image the context keeps (object-id and attribute-file modes).
    std::unique_ptr<p11attr::P11AttrImage> _held;
    Changes _changes;  // what ReconcileNow found (TakeChanges)
};
