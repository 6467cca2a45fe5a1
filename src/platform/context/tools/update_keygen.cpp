// Creates the Ed25519 key pair that signs Tidewick updates, in minisign's file formats.
//
//   tw_update_keygen <secret-key-file>
//
// Writes the (unencrypted) secret key file with mode 0600, refusing to replace an existing file,
// and prints the public key setting: the base64 text of the two-line public-key file
// (152 characters), which goes into config/app.json ("updater" -> "pubkey") or the
// TW_UPDATE_PUBKEY cache variable. Keep the secret key outside the source tree.
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string base64(const std::vector<unsigned char>& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

void append(std::vector<unsigned char>& to, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    to.insert(to.end(), p, p + n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <secret-key-file>\n", argv[0]);
        return 2;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium could not be initialised\n");
        return 1;
    }
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char keynum[8];
    crypto_sign_keypair(pk, sk);
    randombytes_buf(keynum, sizeof keynum);

    std::uint64_t id = 0;  // minisign shows the key number as a little-endian 64-bit value
    for (int i = 7; i >= 0; --i) id = (id << 8) | keynum[i];
    char id_hex[17];
    std::snprintf(id_hex, sizeof id_hex, "%016" PRIX64, id);

    // Public key file: comment line, then base64("Ed" || keynum || pk).
    std::vector<unsigned char> pub_blob;
    append(pub_blob, "Ed", 2);
    append(pub_blob, keynum, sizeof keynum);
    append(pub_blob, pk, sizeof pk);
    const std::string pub_file =
        std::string("untrusted comment: minisign public key ") + id_hex + "\n" + base64(pub_blob) + "\n";

    // Secret key file (unencrypted): "Ed" || kdf "\0\0" || "B2" || salt[32] || opslimit[8] ||
    // memlimit[8] || keynum[8] || sk[64] || blake2b-256("Ed" || keynum || sk).
    std::vector<unsigned char> chk_in;
    append(chk_in, "Ed", 2);
    append(chk_in, keynum, sizeof keynum);
    append(chk_in, sk, sizeof sk);
    unsigned char chk[32];
    crypto_generichash(chk, sizeof chk, chk_in.data(), chk_in.size(), nullptr, 0);
    std::vector<unsigned char> sec_blob;
    append(sec_blob, "Ed", 2);
    append(sec_blob, "\0\0", 2);
    append(sec_blob, "B2", 2);
    unsigned char zeros[48] = {};
    append(sec_blob, zeros, 48);  // salt, opslimit, memlimit: unused without a password
    append(sec_blob, keynum, sizeof keynum);
    append(sec_blob, sk, sizeof sk);
    append(sec_blob, chk, sizeof chk);
    const std::string sec_file = "untrusted comment: minisign secret key " + std::string(id_hex) +
                                 "\n" + base64(sec_blob) + "\n";
    sodium_memzero(sk, sizeof sk);
    sodium_memzero(chk_in.data(), chk_in.size());

    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "Failed to create %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const bool written = ::write(fd, sec_file.data(), sec_file.size()) ==
                         static_cast<ssize_t>(sec_file.size());
    if (::close(fd) != 0 || !written) {
        std::fprintf(stderr, "Failed to write %s\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> pub_bytes(pub_file.begin(), pub_file.end());
    std::printf("%s\n", base64(pub_bytes).c_str());
    return 0;
}
