// Known answers and boundary behaviour of the message digests.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <functional>
#include <stdexcept>

#include "common/crypto/md5.h"
#include "common/crypto/sha1.h"
#include "common/crypto/sha256.h"
#include "common/crypto/sha512.h"
#include "common/crypto/sm3.h"
#include "test_util.h"

namespace {

// One incremental digest behind a common face, so each case runs on all.
struct Hash {
    // Name for traces, block size in bytes for choosing test lengths, and a runner that digests a
    // list of pieces with a fresh context on each call.
    const char* name;
    std::size_t block;
    std::function<Bytes(const std::vector<Bytes>&)> run;  // absorbs the pieces in order
};

// Wraps one digest's init, update and final calls in a closure. The closure builds a fresh Ctx per
// run, feeds every piece in order and writes len digest bytes. The functions are captured by
// value, so the closure outlives the arguments.
template <typename Ctx, typename Init, typename Update, typename Final>
Hash make(const char* name, std::size_t block, std::size_t len, Init init, Update update,
          Final fin) {
    return Hash{name, block, [=](const std::vector<Bytes>& pieces) {
                    Ctx c;
                    init(&c);
                    for (const Bytes& p : pieces) update(&c, p.data(), p.size());
                    Bytes out(len);
                    fin(&c, out.data());
                    return out;
                }};
}

// The final adapters give every digest the same (context, output) order: md5_final, sha1_final and
// sha256_final take the output first, the others take the context first. Blocks are 64 bytes,
// except 128 for SHA-384 and SHA-512.
std::vector<Hash> all_hashes() {
    return {
        make<Sm3Ctx>("sm3", 64, 32, sm3_init, sm3_update,
                     [](Sm3Ctx* c, std::uint8_t* o) { sm3_final(c, o); }),
        make<Md5Ctx>("md5", 64, 16, md5_init, md5_update,
                     [](Md5Ctx* c, std::uint8_t* o) { md5_final(o, c); }),
        make<Sha1Ctx>("sha1", 64, 20, sha1_init, sha1_update,
                      [](Sha1Ctx* c, std::uint8_t* o) { sha1_final(o, c); }),
        make<Sha256Ctx>("sha256", 64, 32, sha256_init, sha256_update,
                        [](Sha256Ctx* c, std::uint8_t* o) { sha256_final(o, c); }),
        make<Sha512Ctx>("sha384", 128, 48, sha384_init, sha384_update,
                        [](Sha512Ctx* c, std::uint8_t* o) { sha384_final(c, o); }),
        make<Sha512Ctx>("sha512", 128, 64, sha512_init, sha512_update,
                        [](Sha512Ctx* c, std::uint8_t* o) { sha512_final(c, o); }),
    };
}

// The list is built once on first use, so the references returned stay valid; an unknown name
// throws.
const Hash& by_name(const std::string& n) {
    static const std::vector<Hash> hs = all_hashes();
    for (const Hash& h : hs)
        if (n == h.name) return h;
    throw std::runtime_error("no hash " + n);
}

// The message is msg repeated repeat times, so "abcd" with 16 is one 64-byte message and "a" with
// 1000000 is a million bytes.
struct Kat {
    const char* hash;
    std::string msg;
    std::size_t repeat;
    const char* digest;
};

// 56 bytes, which is 448 bits; k896 below is 112 bytes, 896 bits.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rsmnopqrstnopqrstu";

const Kat kKats[] = {
    // GB/T 32905 examples
    {"sm3", "abc", 1, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {"sm3", "abcd", 16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    {"sm3", "", 1, "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    // RFC 1321 test suite
    {"md5", "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"md5", "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5", "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180-4 examples
    {"sha1", "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", k448, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha256", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", k448, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha384", "", 1,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b"
     "95b"},
    {"sha384", "abc", 1,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {"sha384", k896, 1,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746"
     "039"},
    {"sha384", "a", 1000000,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8"
     "985"},
    {"sha512", "", 1,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877ee"
     "c2f63b931bd47417a81"
     "a538327af927da3e"},
    {"sha512", "abc", 1,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd454d4423643ce80e"
     "2a9ac94fa54ca49f"},
    {"sha512", k896, 1,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b54"
     "33ac7d329eeb6dd2654"
     "5e96e55b874be909"},
    {"sha512", "a", 1000000,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c"
     "31beb009c5c2c49aa2e"
     "4eadb217ad8cc09b"},
};

class HashKat : public AllPaths {};

TEST_P(HashKat, StandardVectors) {
    for (const Kat& k : kKats) {
        // Only the first 20 characters of the message go into the trace, which keeps long rows
        // readable.
        SCOPED_TRACE(std::string(k.hash) + " of '" + k.msg.substr(0, 20) + "' x" +
                     std::to_string(k.repeat));
        Bytes msg;
        for (std::size_t i = 0; i < k.repeat; ++i)
            msg.insert(msg.end(), k.msg.begin(), k.msg.end());
        // The whole message goes in as one piece; splitting is covered by PiecesGiveTheSameDigest.
        EXPECT_EQ(tohex(by_name(k.hash).run({msg})), k.digest);
    }
}

// Message lengths around the padding limits (55/56/64 bytes for 64-byte
// blocks, 111/112/128 for 128-byte blocks) and every way of splitting the
// message: one piece, byte by byte, and pieces that straddle block ends.
TEST_P(HashKat, PiecesGiveTheSameDigest) {
    for (const Hash& h : all_hashes()) {
        // For a 64-byte block the lengths are 55, 56, 63, 64, 65, 135 and 1000; for a 128-byte
        // block they are 119, 120, 127, 128, 129, 263 and 1000. With 64-byte blocks, 55 bytes plus
        // the 0x80 byte and the 8-byte length fill exactly one block, and 56 bytes need a second.
        for (std::size_t len : {h.block - 9, h.block - 8, h.block - 1, h.block, h.block + 1,
                                2 * h.block + 7, std::size_t(1000)}) {
            SCOPED_TRACE(std::string(h.name) + " len " + std::to_string(len));
            Bytes msg(len);
            // Bytes are i*131+7 mod 256; because 131 is odd, the pattern repeats only every 256
            // bytes, not at the block size.
            for (std::size_t i = 0; i < len; ++i) msg[i] = std::uint8_t(i * 131 + 7);
            Bytes whole = h.run({msg});
            std::vector<Bytes> bytewise;
            // One single-byte piece per message byte.
            for (std::uint8_t b : msg) bytewise.push_back({b});
            EXPECT_EQ(h.run(bytewise), whole);
            std::vector<Bytes> odd;
            // Piece sizes follow step = step*3 % 97 + 1, giving 1, 4, 13, 40, 24, 73, 26, ...
            // Pieces therefore start at 0, 1, 5, 18, 58, 82, 155, 181 and cross block ends at
            // varied offsets; the last piece is cut at len.
            for (std::size_t pos = 0, step = 1; pos < len; pos += step, step = step * 3 % 97 + 1)
                odd.emplace_back(msg.begin() + pos, msg.begin() + std::min(len, pos + step));
            odd.push_back({});  // an empty piece changes nothing
            EXPECT_EQ(h.run(odd), whole);
        }
    }
}

INSTANTIATE_ALL_PATHS(HashKat);

// A null output finishes the computation all the same (the context ends as
// with an output: the digest in its state, the buffered message wiped) and
// writes nothing.
TEST(Hash, Sha512FinalWithNullOutputWritesNothing) {
    const auto* abc = reinterpret_cast<const std::uint8_t*>("abc");
    for (bool is384 : {false, true}) {
        SCOPED_TRACE(is384 ? "SHA-384" : "SHA-512");
        Sha512Ctx withOut, without;
        // Both contexts absorb the same three bytes, so they differ only in the final call.
        for (Sha512Ctx* c : {&withOut, &without}) {
            is384 ? sha384_init(c) : sha512_init(c);
            is384 ? sha384_update(c, abc, 3) : sha512_update(c, abc, 3);
        }
        std::uint8_t out[64];
        is384 ? sha384_final(&withOut, out) : sha512_final(&withOut, out);
        is384 ? sha384_final(&without, nullptr) : sha512_final(&without, nullptr);
        EXPECT_EQ(std::memcmp(without.state, withOut.state, sizeof without.state), 0);
        EXPECT_EQ(without.num, 0u);
        // std::count returns a signed count, hence the buffer size is cast to long.
        EXPECT_EQ(std::count(std::begin(without.buf), std::end(without.buf), 0),
                  static_cast<long>(sizeof without.buf));
        // The output of the normal final matches the "abc" rows of kKats, so the state comparison
        // above is made against a correct finish.
        EXPECT_EQ(tohex(Bytes(out, out + (is384 ? 48 : 64))),
                  is384 ? "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                          "8086072ba1e7cc2358baeca134c825a7"
                        : "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    }
}

TEST(Hash, CompressionFunctionsMatchTheStandardSteps) {
    // sm3_expand: W'[j] = W[j] ^ W[j+4]; the first 16 words are the block.
    std::uint8_t block[64];
    for (int i = 0; i < 64; ++i) block[i] = std::uint8_t(i);
    std::uint32_t W[68], W1[64];
    // W holds 68 words and W1 64. The block is read big-endian, so bytes 0..3 give 0x00010203.
    sm3_expand(block, W, W1);
    EXPECT_EQ(W[0], 0x00010203u);
    EXPECT_EQ(W[15], 0x3c3d3e3fu);
    // Every W1 word is checked, which reads W up to index 67.
    for (int j = 0; j < 64; ++j) EXPECT_EQ(W1[j], W[j] ^ W[j + 4]);

    // One compression of the padded "abc" block gives the digest.
    Sm3Ctx c;
    sm3_init(&c);
    // Padded "abc": 3 message bytes, the 0x80 marker, zeros, then the bit length 24 in the last
    // byte.
    std::uint8_t pad[64] = {'a', 'b', 'c', 0x80};
    pad[63] = 24;
    sm3_compress(&c, pad);
    // One compression from the initial state gives the whole digest, whose first word is that of
    // the sm3 "abc" row.
    EXPECT_EQ(c.state[0], 0x66c7f0f4u);

    Sha256Ctx s;
    sha256_init(&s);
    // The same padded block serves SHA-256, which pads the same way; the last argument is the
    // block count.
    sha256_transform(&s, pad, 1);
    EXPECT_EQ(s.state[0], 0xba7816bfu);
}

}  // namespace
