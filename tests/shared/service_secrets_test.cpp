// The private writer, the credential key file's checks, and sealing and opening
// through the credential helper.
#include "shared/service_secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "entry/runtime_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "shared_fixture.h"

namespace quorvel::shared {
namespace {

using testing::CredentialFolders;

// Follows a service credential to its stored form: atomic() writes private JSON, key_file() checks
// the key named by QUORVEL_CREDENTIAL_KEY_FILE, and seal() and open_secret() turn a secret into an
// encrypted value bound to its project and service, and back. Each test builds a CredentialFolders
// with a valid key and then departs from it by changing the variable or a file. The variable
// belongs to the whole process and is unset when the folders go, so these tests must not run side
// by side in one process.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  // The mask drops the file type but keeps the set-user-id, set-group-id and sticky bits, so a
  // stray special bit fails the comparison too.
  return status.st_mode & 07777;
}

// Looks directly in the folder and not below it, and knows a leftover by its .tmp extension.
bool temporary_left(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".tmp") return true;
  return false;
}

TEST(PrivateWriter, ModesEscapesAndNoTemporaryFile) {
  CredentialFolders folders;
  auto target = folders.data() / "private" / "state.json";
  ::umask(022);
  // The folder "private" does not exist yet, so the writer has to create it. Under umask 022
  // ordinary creation would give 0755 and 0644, so 0700 and 0600 show that it sets the modes
  // itself.
  atomic(target, Json{{"b", "caf\u00e9 \U0001F600"}, {"a", 1}});
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  // Characters beyond ASCII are escaped, with U+1F600 as the surrogate pair d83d and de00, and "b"
  // stays ahead of "a" as inserted.
  EXPECT_EQ(platform::files::read_file(target), "{\"b\": \"caf\\u00e9 \\ud83d\\ude00\", \"a\": 1}");

  ::chmod(target.c_str(), 0644);
  atomic(target, Json{{"v", 2}});
  // The file was opened up to 0644 beforehand; a rewrite must not take over the mode of the file
  // it replaces.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(temporary_left(target.parent_path()));

  // A value without a JSON text leaves the previous content and no temporary file.
  EXPECT_ANY_THROW(atomic(target, Json{{"bad", std::string("\xff\xfe")}}));
  EXPECT_EQ(platform::files::read_file(target), "{\"v\": 2}");
  EXPECT_FALSE(temporary_left(target.parent_path()));
}

TEST(KeyFile, EveryRefusal) {
  CredentialFolders folders;
  const std::string CONFIGURE = "Configure an external credential key file before saving service credentials on Linux.";
  const std::string LINKED = "The credential key cannot use linked paths.";
  const std::string OUTSIDE = "Keep the credential key outside installation, project and runtime data folders.";
  const std::string UNFIT = "The credential key must contain 32 random bytes, belong to this account and have mode 0400 or 0600.";
  auto keys = folders.root() / "keys";
  fs::create_directory_symlink(keys, folders.root() / "linked-keys");
  // Here the key itself is the link, while linked-keys is a link further up the path; both must be
  // refused.
  fs::create_symlink(folders.key(), keys / "link.key");
  auto owned = CredentialFolders::write_key(keys / "owned.key");
  // Giving a file to another account takes root, so the ownership case runs for root alone.
  bool root = ::getuid() == 0;
  // The installation of these tests is the build's tree; the key placed there is removed below.
  auto installed = CredentialFolders::write_key(entry::install_root() / ("key-" + std::to_string(::getpid()) + ".key"));
  if (root) ::chown(owned.c_str(), 65534, 65534);
  struct Case {
    std::optional<std::string> variable;
    std::string refused;
  };
  // A relative path is treated like an unset variable. The data folder itself gets the OUTSIDE
  // text although it is no key file, so the place is checked before the file. 31 and 33 bytes
  // enclose the required 32, and 04600 shows that special bits count against an otherwise fitting
  // mode.
  const Case cases[] = {
      {std::nullopt, CONFIGURE},
      {"", CONFIGURE},
      {"keys/credential.key", CONFIGURE},
      {(folders.root() / "linked-keys" / "credential.key").string(), LINKED},
      {(keys / "link.key").string(), LINKED},
      {CredentialFolders::write_key(folders.data() / "k.key").string(), OUTSIDE},
      {CredentialFolders::write_key(fs::path(folders.project()) / "k.key").string(), OUTSIDE},
      {folders.data().string(), OUTSIDE},
      {installed.string(), OUTSIDE},
      {CredentialFolders::write_key(keys / "short.key", 31).string(), UNFIT},
      {CredentialFolders::write_key(keys / "long.key", 33).string(), UNFIT},
      {CredentialFolders::write_key(keys / "shared.key", 32, 0640).string(), UNFIT},
      {CredentialFolders::write_key(keys / "setuid.key", 32, 04600).string(), UNFIT},
      {keys.string(), UNFIT},
  };
  for (const auto& item : cases) {
    if (item.variable)
      ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", item.variable->c_str(), 1);
    else
      ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
    try {
      key_file(folders.runner(), folders.project());
      ADD_FAILURE() << "accepted " << item.variable.value_or("(unset)");
    } catch (const UserError& error) {
      EXPECT_EQ(error.what(), item.refused) << item.variable.value_or("(unset)");
    }
  }
  if (root) {
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", owned.c_str(), 1);
    // This key has the right size, mode and place, and root could read it, so its owner is the
    // reason for the refusal.
    EXPECT_THROW(key_file(folders.runner(), folders.project()), UserError);
  }
  // The build's tree lies outside the temporary root, so the fixture's clean-up would not remove
  // this key.
  fs::remove(installed);
  ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", (keys / "missing.key").c_str(), 1);
  EXPECT_THROW(key_file(folders.runner(), folders.project()), FolderUnavailable);
  // A folder named like the data folder with a suffix is outside it.
  auto sibling = CredentialFolders::write_key(fs::path(folders.data().string() + "2") / "k.key", 32, 0400);
  ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", sibling.c_str(), 1);
  // This also covers mode 0400, the other mode accepted besides the fixture's 0600.
  EXPECT_EQ(key_file(folders.runner(), folders.project()), sibling);
}

TEST(Sealing, RoundTripAndBinding) {
  CredentialFolders folders;
  auto& runner = folders.runner();
  // The space, the no-break space and the Chinese character must come back unchanged, so the
  // secret may be neither trimmed nor normalized on the way.
  const std::string secret = "tok en-\u00a0\u4e2d-42";
  auto sealed = seal(runner, folders.project(), "billing", secret);
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_EQ(sealed["context"], credential_context(folders.project(), "billing"));
  EXPECT_EQ(sealed["encrypted"].get<std::string>().find("tok"), std::string::npos);
  EXPECT_EQ(open_secret(runner, folders.project(), "billing", sealed), secret);
  EXPECT_NE(seal(runner, folders.project(), "billing", secret)["encrypted"], sealed["encrypted"]);  // fresh nonce

  const std::string OTHER = "This credential belongs to another service or project.";
  // The second pair names the same folder with a trailing slash. The context is built from the
  // path's text, so the credential does not open there.
  for (auto [project, service] : {std::pair{folders.project(), std::string("other")},
                                  std::pair{folders.project() + "/", std::string("billing")}}) {
    try {
      open_secret(runner, project, service, sealed);
      ADD_FAILURE();
    } catch (const UserError& error) {
      EXPECT_EQ(error.what(), OTHER);
    }
  }
  // The helper itself refuses a changed context and another key.
  const std::string LOCKED = "Credential storage is locked or the encrypted value is invalid.";
  auto encrypted = sealed["encrypted"].get<std::string>();
  try {
    // Called directly because open_secret would stop at the stored context before reaching the
    // helper. The key and the encrypted value are right, so the changed context alone causes the
    // refusal.
    transform(runner, folders.project(), credential_context(folders.project(), "other"), encrypted, true);
    ADD_FAILURE();
  } catch (const UserError& error) {
    EXPECT_EQ(error.what(), LOCKED);
  }
  CredentialFolders::write_key(folders.key());  // same path, new key bytes
  try {
    // The context matches this time, so the refusal comes from the helper. It has the same text as
    // for a changed context, so a caller cannot tell the two apart.
    open_secret(runner, folders.project(), "billing", sealed);
    ADD_FAILURE();
  } catch (const UserError& error) {
    EXPECT_EQ(error.what(), LOCKED);
  }
}

TEST(Sealing, CredentialRulesComeFirst) {
  CredentialFolders folders;
  auto& runner = folders.runner();
  const std::string UNFIT = "Use a nonempty credential without control characters (up to 4,096 characters).";
  std::string long_accented;
  // Each of these characters takes two bytes in UTF-8, so 8,192 bytes are accepted: the limit of
  // 4,096 counts characters.
  for (int i = 0; i < 4096; ++i) long_accented += "\u00e9";
  EXPECT_NO_THROW(seal(runner, folders.project(), "s", long_accented));
  // A single space is a valid credential, whereas a service label of white space alone is refused.
  EXPECT_NO_THROW(seal(runner, folders.project(), "s", " "));
  ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
  // With the variable unset, key_file() would refuse with its own text, so getting UNFIT shows
  // that the credential is checked first. Values that are no text, 42 and the empty array, get the
  // same answer.
  for (const Json& bad : {Json(""), Json(std::string(4097, 'a')), Json("a\tb"), Json("a\nb"), Json("a\x7f"), Json(42),
                          Json::array()}) {
    try {
      seal(runner, folders.project(), "s", bad);
      ADD_FAILURE() << bad.dump();
    } catch (const UserError& error) {
      EXPECT_EQ(error.what(), UNFIT) << bad.dump();
    }
  }
}

}  // namespace
}  // namespace quorvel::shared
