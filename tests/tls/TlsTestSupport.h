// Identities and TLS contexts for tests, made once per process (a key pair
// costs little, but every test needing a fresh one would add up).
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "Identity.h"
#include "QBXTls.h"

namespace qbxtest {

inline CIdentity MakeTestIdentity() {
    std::string pem, error;
    CIdentity identity;
    EXPECT_TRUE(secure::MakeIdentityPem("test", pem, error)) << error;
    EXPECT_TRUE(identity.FromPem(pem, error)) << error;
    return identity;
}

inline std::shared_ptr<CQBXTlsContext> MakeTestContext(CQBXTlsContext::ERole role,
                                                       const CIdentity& identity) {
    std::string error;
    auto context = CQBXTlsContext::Make(role, identity.CertificatePem(), identity.KeyPem(), error);
    EXPECT_TRUE(context) << error;
    return context;
}

} // namespace qbxtest
