// Verification of minisign signatures with libsodium, reading the signed file as a stream.
//
// A public-key file is an untrusted comment line and the base64 of "Ed" || key id (8 bytes) ||
// Ed25519 public key (32). A signature file is four lines: an untrusted comment; the base64 of the
// algorithm ("Ed": the file itself is signed; "ED": its BLAKE2b-512 hash is signed) || key id ||
// signature (64); "trusted comment: " and a text; the base64 of a second signature over the first
// signature followed by that text, which binds the comment to the file.
//
// libsodium verifies an Ed25519 signature over a message held in memory. To keep memory use
// independent of the package size, the legacy form is verified here from its definition
// (RFC 8032): with R and S the two halves of the signature and A the public key,
// k = SHA-512(R || A || file) reduced modulo the group order, and the signature holds when
// [S]B - [k]A encodes to R. SHA-512 runs over the file in chunks, and the point arithmetic uses
// libsodium's Ed25519 primitives, which refuse non-canonical and small-order points.
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/services/updater.hpp"
#include "platform/services/updater_minisign.hpp"

namespace tw::platform::services::updater {

namespace {

void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    });
}

tw::Result<std::vector<unsigned char>> from_base64(std::string_view text) {
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return tw::Error{"not valid base64"};
    }
    out.resize(len);
    return out;
}

// Splits a text into lines (a final line feed ends the last line; "\r\n" counts as a line feed).
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// minisign writes a key id as the little-endian 64-bit number in upper-case hexadecimal, without
// leading zeros (as in the comment line of its key files).
std::string key_id_text(const unsigned char* id) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | id[i];
    char buf[17];
    std::snprintf(buf, sizeof buf, "%" PRIX64, v);
    return buf;
}

struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

tw::Result<PublicKey> parse_public_key(std::string_view base64_file) {
    const std::string prefix = "the configured public key is not a minisign public key: ";
    auto file = from_base64(base64_file);
    if (!file.ok()) return tw::Error{prefix + "the setting is " + file.error()};
    const std::string text(file->begin(), file->end());
    const auto lines = lines_of(text);
    if (lines.size() != 2 || lines[0].rfind("untrusted comment:", 0) != 0) {
        return tw::Error{prefix + "expected an untrusted comment line and a key line"};
    }
    auto blob = from_base64(lines[1]);
    if (!blob.ok()) return tw::Error{prefix + "the key line is " + blob.error()};
    if (blob->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*blob)[0] != 'E' || (*blob)[1] != 'd') {
        return tw::Error{prefix + "the key line does not hold an Ed25519 key"};
    }
    PublicKey pk;
    std::memcpy(pk.id.data(), blob->data() + 2, 8);
    std::memcpy(pk.key.data(), blob->data() + 10, crypto_sign_PUBLICKEYBYTES);
    return pk;
}

struct Signature {
    bool prehashed = false;  // "ED"
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The text of a signature file, or that text in base64 (one line, as a manifest may carry it).
tw::Result<Signature> parse_signature(std::string_view given) {
    const std::string prefix = "the signature is not a minisign signature: ";
    std::string text(given);
    if (!given.starts_with("untrusted comment:")) {
        auto decoded = from_base64(given);
        if (!decoded.ok()) return tw::Error{prefix + "it is neither a signature file nor its base64"};
        text.assign(decoded->begin(), decoded->end());
    }
    const auto lines = lines_of(text);
    if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
        lines[2].rfind("trusted comment: ", 0) != 0) {
        return tw::Error{prefix +
                         "expected an untrusted comment, a signature line, a trusted comment and a "
                         "second signature line"};
    }
    auto blob = from_base64(lines[1]);
    if (!blob.ok()) return tw::Error{prefix + "the signature line is " + blob.error()};
    if (blob->size() != 2 + 8 + crypto_sign_BYTES) {
        return tw::Error{prefix + "the signature line has the wrong length"};
    }
    Signature sig;
    const std::string alg(blob->begin(), blob->begin() + 2);
    if (alg == "ED") sig.prehashed = true;
    else if (alg != "Ed") return tw::Error{prefix + "unknown signature algorithm `" + tw::text::lossy_utf8(alg) + "`"};
    std::memcpy(sig.key_id.data(), blob->data() + 2, 8);
    std::memcpy(sig.signature.data(), blob->data() + 10, crypto_sign_BYTES);
    sig.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
    auto global = from_base64(lines[3]);
    if (!global.ok()) return tw::Error{prefix + "the trusted comment's signature line is " + global.error()};
    if (global->size() != crypto_sign_BYTES) {
        return tw::Error{prefix + "the trusted comment's signature has the wrong length"};
    }
    std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
    return sig;
}

// Ed25519 (RFC 8032) over a message given as the SHA-512 state that has taken R || A || message.
bool ed25519_verify_streamed(const unsigned char* sig, const unsigned char* pk,
                             crypto_hash_sha512_state& state) {
    const unsigned char* r = sig;
    const unsigned char* s = sig + 32;
    // S must be a canonical scalar (below the group order).
    unsigned char wide[64] = {};
    std::memcpy(wide, s, 32);
    unsigned char reduced[32];
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    if (sodium_memcmp(reduced, s, 32) != 0) return false;
    if (!crypto_core_ed25519_is_valid_point(pk) || !crypto_core_ed25519_is_valid_point(r)) return false;

    unsigned char h[64];
    crypto_hash_sha512_final(&state, h);
    unsigned char k[32];
    crypto_core_ed25519_scalar_reduce(k, h);

    unsigned char sb[32], ka[32], check[32];
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
    if (crypto_scalarmult_ed25519_noclamp(ka, k, pk) != 0) return false;
    if (crypto_core_ed25519_sub(check, sb, ka) != 0) return false;
    return sodium_memcmp(check, r, 32) == 0;
}

class MinisignCheck final : public SignatureCheck {
public:
    MinisignCheck(PublicKey pk, Signature sig) : pk_(pk), sig_(std::move(sig)) {
        if (sig_.prehashed) {
            crypto_generichash_init(&blake_, nullptr, 0, crypto_generichash_BYTES_MAX);
        } else {
            crypto_hash_sha512_init(&sha_);
            crypto_hash_sha512_update(&sha_, sig_.signature.data(), 32);  // R
            crypto_hash_sha512_update(&sha_, pk_.key.data(), 32);         // A
        }
    }

    void update(const unsigned char* data, std::size_t size) override {
        if (sig_.prehashed) crypto_generichash_update(&blake_, data, size);
        else crypto_hash_sha512_update(&sha_, data, size);
    }

    tw::Status finish() override {
        bool good = false;
        if (sig_.prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash_final(&blake_, digest, sizeof digest);
            good = crypto_sign_verify_detached(sig_.signature.data(), digest, sizeof digest, pk_.key.data()) == 0;
        } else {
            good = ed25519_verify_streamed(sig_.signature.data(), pk_.key.data(), sha_);
        }
        if (!good) return tw::Error{"the signature does not match the package"};

        std::vector<unsigned char> signed_comment(sig_.signature.begin(), sig_.signature.end());
        signed_comment.insert(signed_comment.end(), sig_.trusted_comment.begin(), sig_.trusted_comment.end());
        if (crypto_sign_verify_detached(sig_.global_signature.data(), signed_comment.data(),
                                        signed_comment.size(), pk_.key.data()) != 0) {
            return tw::Error{"the signature's trusted comment does not verify"};
        }
        return {};
    }

private:
    PublicKey pk_;
    Signature sig_;
    crypto_generichash_state blake_{};
    crypto_hash_sha512_state sha_{};
};

}  // namespace

tw::Result<std::unique_ptr<SignatureCheck>> SignatureCheck::begin(std::string_view pubkey_base64,
                                                                  std::string_view signature) {
    init_sodium();
    auto pk = parse_public_key(pubkey_base64);
    if (!pk.ok()) return std::move(pk).take_error();
    auto sig = parse_signature(signature);
    if (!sig.ok()) return std::move(sig).take_error();
    if (sodium_memcmp(sig->key_id.data(), pk->id.data(), 8) != 0) {
        return tw::Error{"the signature was made with key " + key_id_text(sig->key_id.data()) +
                         ", not with the configured key " + key_id_text(pk->id.data())};
    }
    return std::unique_ptr<SignatureCheck>(std::make_unique<MinisignCheck>(*pk, std::move(*sig)));
}

tw::Status verify_signature(std::string_view pubkey_base64, std::string_view signature, int fd) {
    auto check = SignatureCheck::begin(pubkey_base64, signature);
    if (!check.ok()) return std::move(check).take_error();
    std::vector<unsigned char> buf(1 << 16);
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tw::Error{"could not read the downloaded package: " + tw::text::os_error(errno)};
        }
        if (n == 0) break;
        (*check)->update(buf.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    return (*check)->finish();
}

}  // namespace tw::platform::services::updater
