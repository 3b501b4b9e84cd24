#include "core/node_key.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace qel::test {
namespace {

// Made with `openssl genpkey -algorithm ed25519`; the ID is what
// `openssl pkey -in KEY -pubout -outform DER | sha256sum` printed for it.
constexpr char kKnownKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIP26QbYS3+wwKhwHJROcoj67r1raGYH8V9iPdOfk1QWx\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kKnownID[] = "8a017a43a099a8d8fa5584fddfeb8d4fdc298e175ff345ea486365ba1aeab2dc";

// A P-256 key: valid PEM, wrong kind.
constexpr char kEcKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgrsgSk6yNl2luz8kr\n"
    "GkpcM0iGARVHPGQNYX84Bq3of7ihRANCAASqhQyOWdoaAd/dvrIEXcfjNmyHndbi\n"
    "L+yoliivDxK1YdP52cAlIjSNwCoNOLuWA+N1x25Td6AzABYycBumcM7a\n"
    "-----END PRIVATE KEY-----\n";

TEST(NodeKeyTest, KnownKeyHasTheIDOpensslPrintsAndOtherKeysAreRefused) {
  std::string why;
  const NodeKey known = NodeKey::FromPem(kKnownKey, why);
  ASSERT_TRUE(known.Valid()) << why;
  EXPECT_EQ(known.ID(), kKnownID);
  // What a created key file holds reads back as the same key.
  EXPECT_EQ(NodeKey::FromPem(known.Pem(), why).ID(), kKnownID);

  std::set<std::string> fresh;
  for (int i = 0; i < 3; ++i) fresh.insert(NodeKey::Fresh().ID());
  EXPECT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh.begin()->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fresh.begin()->size(), 64u);

  for (const auto& [text, reason] : {std::pair{kEcKey, "holds a key of type EC, not Ed25519"},
                                     std::pair{"not a key", "holds no PEM private key"}}) {
    why.clear();
    const NodeKey refused = NodeKey::FromPem(text, why);
    EXPECT_FALSE(refused.Valid());
    EXPECT_EQ(refused.ID(), "");
    EXPECT_EQ(why, reason);
  }
}

}  // namespace
}  // namespace qel::test
