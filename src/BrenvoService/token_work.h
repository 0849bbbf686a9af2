// Whose exchanges the working state of a token belongs to: the operand and
// result of a private-key operation, an SM2 signature, decryption or key
// agreement, a hashed or confirmed signature under way, the token cipher's
// set-up and its last output. The token keeps one of each for the whole
// device, and its clear-secure-state command resets only the verified PINs;
// what else it keeps across a change of user is the chip's own business. So
// the relay keeps, per token, the user who started each of these operations
// and the user whose step produced its result, and refuses another user's
// command that continues an operation or reads a result that is not his
// (the token is not asked; the answer is 69 85, conditions of use not
// satisfied). A user's own processes share his operations, as they share
// his login.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace srv {

// The status word the relay answers for a refused command.
inline constexpr std::uint16_t kWorkNotYours = 0x6985;

class TokenWork {
public:
    // Whether user uid may send this command now (apdu: n bytes, header first).
    bool Allows(std::uint32_t uid, const std::uint8_t* apdu, std::size_t n) const;
    // The command was sent for uid and the token answered with status word
    // sw (nullopt: no answer came, so whatever it did is not known). A start
    // or a result counts only when the token accepted the command; one whose
    // outcome is not known leaves the operation nobody's.
    void Sent(std::uint32_t uid, const std::uint8_t* apdu, std::size_t n,
              std::optional<std::uint16_t> sw);
    // Nothing under way belongs to anybody any more: the token was used
    // outside the relay, or its state is not known (the service's start).
    void Forget();

private:
    struct Operation {
        std::optional<std::uint32_t> input;   // who started it, or fed its operands
        std::optional<std::uint32_t> result;  // whose step made the result it holds
    };
    // Start: P1 00 (and, for the operations whose operands come in pieces,
    // P2 00), begins the operation anew (whoever's was under way is his no
    // more); Continue: a further operand piece, or what feeds or runs what
    // the starter set up;
    // Compute: runs it and makes the result; Read: takes a result.
    enum class Step { Start, Continue, Compute, Read };
    // The operation a command belongs to (-1: none), and its step.
    static int Family(const std::uint8_t* apdu, std::size_t n);
    static Step StepOf(int family, std::uint8_t p1, std::uint8_t p2);
    std::array<Operation, 6> ops_{};
};

}  // namespace srv
