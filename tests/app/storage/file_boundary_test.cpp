#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/storage/service_addresses.h"
#include "platform/crypto/sha256.h"
#include "storage_fixture.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kForeignUid = 54321;

class FileBoundaryTest : public StorageRootTest {
protected:
    VelnorApplicationFileBoundary boundary() const { return VelnorApplicationFileBoundary(root); }
};

TEST(VelnorStorageErrorTest, RawValuesRoundTripAndNothingElseParses) {
    const std::pair<StorageKind, const char*> cases[] = {
        {StorageKind::invalidProfile, "invalidProfile"},
        {StorageKind::invalidPath, "invalidPath"},
        {StorageKind::invalidMetadata, "invalidMetadata"},
        {StorageKind::unsupportedSchema, "unsupportedSchema"},
        {StorageKind::identityMismatch, "identityMismatch"},
        {StorageKind::publicationIncomplete, "publicationIncomplete"},
        {StorageKind::missingWorkingStore, "missingWorkingStore"},
        {StorageKind::replicaRecoveryRequired, "replicaRecoveryRequired"},
        {StorageKind::ioFailure, "ioFailure"},
        {StorageKind::metadataBusy, "metadataBusy"},
    };
    for (const auto& [kind, raw] : cases) {
        EXPECT_EQ(VelnorStorageError(kind).rawValue(), raw);
        EXPECT_EQ(VelnorStorageError::kindFromRawValue(raw), kind) << raw;
    }
    for (const char* other : {"", "InvalidPath", "invalidpath", "ioFailure ", "unknown"})
        EXPECT_FALSE(VelnorStorageError::kindFromRawValue(other).has_value()) << other;
}

TEST_F(FileBoundaryTest, RefusesMalformedRelativePaths) {
    const std::string cases[] = {
        "",
        "/Velnor.store",
        "Velnor.store/",
        "app//settings",
        ".",
        "..",
        "app/./settings",
        "app/../Velnor.store",
        std::string(256, 'a'),
        "with space",
        "caf\xc3\xa9",
        std::string(4096, 'a'),
    };
    for (const auto& path : cases)
        EXPECT_EQ(storageErrorOf([&] { boundary().resolveRelativePath(path, true); }), StorageKind::invalidPath)
            << path.substr(0, 40);
}

TEST_F(FileBoundaryTest, AcceptsLibraryNamesAndLongestForms) {
    const std::string longest = std::string(255, 'a') + "/" + std::string(255, 'b');
    for (const std::string& path : std::vector<std::string>{".cloud-storage-mode.lock", "Velnor.store",
                                                            "app/settings/ReplicaAdoptedStore.json", std::string(255, 'c')})
        EXPECT_EQ(boundary().resolveRelativePath(path, false), root / path);
    EXPECT_EQ(boundary().resolveRelativePath(longest, false), root / longest);
}

TEST_F(FileBoundaryTest, CreatesInnerFoldersOnlyWhenAsked) {
    const std::string path = "app/settings/ReplicaAdoptedStore.json";
    EXPECT_EQ(boundary().resolveRelativePath(path, false), root / path);
    EXPECT_FALSE(fs::exists(root / "app"));

    ::umask(022);
    EXPECT_EQ(boundary().resolveRelativePath(path, true), root / path);
    EXPECT_EQ(permissionsOf(root / "app"), 0700u);
    EXPECT_EQ(permissionsOf(root / "app/settings"), 0700u);
    EXPECT_FALSE(fs::exists(root / path));
}

TEST_F(FileBoundaryTest, RefusesLinksFilesAndForeignItemsOnTheWay) {
    fs::create_directory(root / "real");
    fs::create_directory_symlink(root / "real", root / "linked");
    writeText(root / "plain", "x");
    fs::create_directory(root / "foreign");
    ASSERT_EQ(::chown((root / "foreign").c_str(), kForeignUid, kForeignUid), 0);
    writeText(root / "foreign-file", "x");
    ASSERT_EQ(::chown((root / "foreign-file").c_str(), kForeignUid, kForeignUid), 0);
    fs::create_symlink(root / "plain", root / "leaf-link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    for (const char* path : {"linked/x", "plain/x", "foreign/x", "foreign-file", "leaf-link", "fifo"})
        for (const bool create : {false, true})
            EXPECT_EQ(storageErrorOf([&] { boundary().resolveRelativePath(path, create); }), StorageKind::invalidPath)
                << path << " create=" << create;
}

TEST_F(FileBoundaryTest, RootMustBeAPlainFolderReachedWithoutLinks) {
    fs::create_directory_symlink(root, root.string() + "-link");
    writeText(root / "file", "x");
    struct Case {
        fs::path root;
        StorageKind expected;
    } cases[] = {
        {"relative/root", StorageKind::invalidProfile},
        {root.string() + "-link", StorageKind::invalidPath},  // the link itself fails the folder check
        {root.string() + "-link/.", StorageKind::invalidProfile},
        {root / ".." / root.filename(), StorageKind::invalidProfile},
        {root / "file", StorageKind::invalidPath},
        {root / "missing", StorageKind::invalidPath},
    };
    for (const auto& c : cases)
        EXPECT_EQ(storageErrorOf([&] { VelnorApplicationFileBoundary(c.root).validateRoot(); }), c.expected)
            << c.root;
    fs::create_directory(root / "sub");
    EXPECT_EQ(storageErrorOf([&] { VelnorApplicationFileBoundary(root.string() + "-link/sub").validateRoot(); }),
              StorageKind::invalidProfile);
}

TEST_F(FileBoundaryTest, SyntheticRootNeedsItsMarkerAndPrivateItems) {
    const fs::path temp = fs::temp_directory_path();
    const fs::path synthetic = temp / ("VelnorSynthetic-" + std::to_string(::getpid()) + "-" + root.filename().string());
    fs::create_directory(synthetic);
    ::chmod(synthetic.c_str(), 0700);
    const VelnorApplicationFileBoundary boundary(synthetic, true);

    EXPECT_EQ(storageErrorOf([&] { boundary.validateRoot(); }), StorageKind::invalidProfile);  // no marker
    writeText(synthetic / ".velnor-synthetic-root", "wrong text");
    EXPECT_EQ(storageErrorOf([&] { boundary.validateRoot(); }), StorageKind::invalidProfile);
    writeText(synthetic / ".velnor-synthetic-root", "Velnor synthetic data root\n");
    EXPECT_EQ(storageErrorOf([&] { boundary.validateRoot(); }), std::nullopt);

    writeText(synthetic / "shared", "x", 0644);
    EXPECT_EQ(storageErrorOf([&] { boundary.resolveRelativePath("shared", false); }), StorageKind::invalidPath);
    // The same root outside the temporary folder is refused.
    EXPECT_EQ(storageErrorOf([&] { VelnorApplicationFileBoundary(root, true).validateRoot(); }),
              StorageKind::invalidProfile);
    fs::remove_all(synthetic);
}

TEST_F(FileBoundaryTest, ProfileChecksWorkingStoreLocation) {
    auto b = std::make_shared<VelnorApplicationFileBoundary>(root);
    EXPECT_EQ(storageErrorOf([&] { VelnorStorageProfile(b, "../Velnor.store"); }), StorageKind::invalidPath);
    fs::create_directory_symlink(root, root / "Velnor.store");
    EXPECT_EQ(storageErrorOf([&] { VelnorStorageProfile(b, "Velnor.store"); }), StorageKind::invalidPath);
    EXPECT_EQ(storageErrorOf([&] { VelnorStorageProfile(b, "nested/Velnor.store"); }), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "nested"));
}

TEST_F(FileBoundaryTest, StandardProfileCreatesPrivateRootAndMarker) {
    const fs::path support = root / "support";
    const VelnorStorageProfile first = VelnorStorageProfile::makeStandard(support);
    const fs::path library = support / "Velnor.noindex";
    EXPECT_EQ(first.boundary().rootURL(), library);
    EXPECT_EQ(first.workingStoreRelativePath(), "Velnor.store");
    EXPECT_EQ(permissionsOf(library), 0700u);
    EXPECT_EQ(fs::file_size(library / ".metadata_never_index"), 0u);

    // A root left with a wider mode is made private again; a lost marker comes back.
    ::chmod(library.c_str(), 0755);
    fs::remove(library / ".metadata_never_index");
    VelnorStorageProfile::makeStandard(support);
    EXPECT_EQ(permissionsOf(library), 0700u);
    EXPECT_TRUE(fs::is_regular_file(library / ".metadata_never_index"));
}

// One root for the whole process, left in place for every later test (and
// repeat) of the process; the process removes it when it ends.
TEST(StorageProfileDefaultTest, TestRunsGetOneThrowAwayRoot) {
    for (int round = 0; round < 2; ++round) {
        const VelnorStorageProfile a = VelnorStorageProfile::makeDefault();
        const VelnorStorageProfile b = VelnorStorageProfile::makeDefault();
        const fs::path rootA = a.boundary().rootURL();
        EXPECT_EQ(rootA, b.boundary().rootURL());
        EXPECT_EQ(rootA.parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(rootA.filename().string().starts_with("Velnor-"));
        EXPECT_EQ(permissionsOf(rootA), 0700u) << "round " << round;
        EXPECT_EQ(permissionsOf(rootA / ".velnor-unit-test-root"), 0600u) << "round " << round;
        EXPECT_EQ(readText(rootA / ".velnor-unit-test-root"), "Velnor unit-test library root\n");
    }
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(ServiceAddressesTest, ProxyBaseURLFromBundleValueOrDefault) {
    // The built-in default is the build setting, empty unless given.
    const std::string builtIn = QString::fromUtf8(defaultProxyBaseURL()).trimmed().toStdString();
    const std::optional<QString> fallback =
        builtIn.empty() ? std::nullopt : std::optional<QString>(QString::fromStdString(builtIn));
    struct Case {
        const char* info;  // nullptr: key absent
        std::optional<QString> expected;
    } cases[] = {
        {nullptr, fallback},
        {"<absent/>", fallback},
        {"<true/>", fallback},  // not text
        {"  https://proxy.example.test/v2 \n", QStringLiteral("https://proxy.example.test/v2")},
        {"   ", std::nullopt},
        {"http://exa mple", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VELNOR_INFO_VELNORProxyBaseURL", c.info);
        const auto url = proxyBaseURL();
        ASSERT_EQ(url.has_value(), c.expected.has_value()) << (c.info ? c.info : "absent");
        if (url) {
            EXPECT_EQ(url->toString(), *c.expected);
        }
    }
}

class HttpsOnly final : public ReplicaEndpointValidator {
public:
    QUrl validatedBaseURL(const QUrl& candidate) const override {
        if (candidate.scheme() != "https") throw std::runtime_error("refused");
        QUrl normalised = candidate;
        normalised.setHost(candidate.host().toLower());
        return normalised;
    }
};

TEST(ServiceAddressesTest, ReplicaBaseURLHasNoDefaultAndMustPassEndpointRules) {
    struct Case {
        const char* info;
        std::optional<QString> expected;
    } cases[] = {
        {nullptr, std::nullopt},
        {"<false/>", std::nullopt},
        {" \t", std::nullopt},
        {"$(VELNOR_REPLICA_API_BASE_URL)", std::nullopt},
        {"http://replica.example.test", std::nullopt},
        {" https://Replica.Example.test/api\n", QStringLiteral("https://replica.example.test/api")},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VELNOR_INFO_VelnorReplicaAPIBaseURL", c.info);
        const auto url = replicaAPIBaseURL(HttpsOnly{});
        ASSERT_EQ(url.has_value(), c.expected.has_value()) << (c.info ? c.info : "absent");
        if (url) {
            EXPECT_EQ(url->toString(), *c.expected);
        }
    }
}

TEST(DigestHexTest, EveryByteIsTwoLowerCaseDigits) {
    platform::crypto::SHA256Digest digest{};
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 8 + (i % 2 ? 0x0a : 0));
    const auto parts = sha256HexComponents(digest);
    EXPECT_EQ(parts[0], "00");
    EXPECT_EQ(parts[1], "12");
    EXPECT_EQ(parts[2], "10");
    EXPECT_EQ(parts[31], "02");  // 248 + 10 wraps to 2
    std::string joined;
    for (const auto& p : parts) joined += p;
    EXPECT_EQ(joined, platform::crypto::hex(digest));
    EXPECT_EQ(joined.size(), 64u);
    EXPECT_EQ(joined.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace velnor::test
