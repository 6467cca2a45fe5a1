// The self-update service's minisign signature check, fed with the signed file in chunks (see
// updater_minisign.cpp for the formats).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/result.hpp"

namespace tw::platform::services::updater {

class SignatureCheck {
public:
    // Parses the public-key setting (base64 of a minisign public-key file) and the signature (the
    // text of a signature file, or its base64) and checks that the key ids match. The error says
    // what is wrong.
    static tw::Result<std::unique_ptr<SignatureCheck>> begin(std::string_view pubkey_base64,
                                                             std::string_view signature);
    virtual ~SignatureCheck() = default;
    // The signed file, chunk after chunk.
    virtual void update(const unsigned char* data, std::size_t size) = 0;
    // Whether the signature holds for what update() was given, and its trusted comment too. Once.
    virtual tw::Status finish() = 0;
};

}  // namespace tw::platform::services::updater
