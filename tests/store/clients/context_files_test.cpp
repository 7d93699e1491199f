// The additional-context file store on real folders: what staging refuses,
// that nothing partial or outside its folders is ever written or removed,
// and the saved copies of the client's folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/sha256.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "store/clients/context_files.h"
#include "store/errors.h"
#include "tests/support/test_env.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
using FileError = ClientAdditionalContextFileError;

// Reads the bytes as text; a few contents stand for documents it cannot use.
class TextOfBytes : public AdditionalContextTextExtractor {
public:
    std::function<void()> during;
    std::string extractText(ClientAdditionalContextFileKind, const std::string& bytes,
                            const platform::async::CancellationToken&) override {
        if (during) during();
        if (bytes == "BAD") throw FileError(FileError::Kind::invalidDocument);
        if (bytes == "LOCKED") throw FileError(FileError::Kind::passwordProtected);
        if (bytes == "EMPTY") return " \n\t ";
        if (bytes == "BIG") return std::string(200'001, 'a');
        if (bytes.size() > 1000) return "a long document";
        return "text of " + bytes;
    }
};

class ContextFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = makeTempDir("context-files");
        picked = base / "Picked";
        fs::create_directories(picked);
        extractor = std::make_shared<TextOfBytes>();
        files = std::make_shared<LocalClientAdditionalContextFileStore>(base / "AdditionalContextFiles", extractor,
                                                                        clock);
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        std::ofstream(picked / name, std::ios::binary) << bytes;
        return picked / name;
    }
    size_t stagedCount() const {
        if (!fs::exists(files->stagingFolder())) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(files->stagingFolder()), {}));
    }
    std::string read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ClientAdditionalContextFileDraft stage(const fs::path& path) { return files->stageFile(path.string(), {}); }

    fs::path base;
    fs::path picked;
    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    std::shared_ptr<TextOfBytes> extractor;
    std::shared_ptr<LocalClientAdditionalContextFileStore> files;
};

TEST_F(ContextFilesTest, StagingRefusesWhatItCannotUseAndLeavesNoCopy) {
    write("real.pdf", "real");
    fs::create_symlink(picked / "real.pdf", picked / "link.pdf");
    fs::create_directories(picked / "folder.pdf");
    ASSERT_EQ(::mkfifo((picked / "pipe.pdf").c_str(), 0600), 0);
    {
        std::ofstream huge(picked / "huge.pdf", std::ios::binary);
    }
    fs::resize_file(picked / "huge.pdf", 26'214'401);
    write("notes.txt", "plain");
    write("archive.pdf.zip", "zip");
    write("bad.docx", "BAD");
    write("locked.pdf", "LOCKED");
    write("blank.xlsx", "EMPTY");
    write("long.pdf", "BIG");

    struct Case {
        const char* name;
        FileError::Kind kind;
        const char* message;
    } cases[] = {
        {"notes.txt", FileError::Kind::unsupportedType, "Choose a PDF, DOCX, or XLSX file."},
        {"archive.pdf.zip", FileError::Kind::unsupportedType, "Choose a PDF, DOCX, or XLSX file."},
        {"link.pdf", FileError::Kind::notARegularFile, "The selected item is not a regular file."},
        {"folder.pdf", FileError::Kind::notARegularFile, "The selected item is not a regular file."},
        {"pipe.pdf", FileError::Kind::notARegularFile, "The selected item is not a regular file."},
        {"huge.pdf", FileError::Kind::fileTooLarge, "The file is larger than the 25 MB limit."},
        {"missing.pdf", FileError::Kind::unreadable, "Velnor could not read the file."},
        {"bad.docx", FileError::Kind::invalidDocument, "The file does not appear to be a valid, supported document."},
        {"locked.pdf", FileError::Kind::passwordProtected, "Password-protected documents are not supported."},
        {"blank.xlsx", FileError::Kind::noExtractableText, "Velnor could not find readable text in the document."},
        {"long.pdf", FileError::Kind::extractedTextTooLarge,
         "The document contains too much text to use as Additional Context."},
    };
    for (const auto& c : cases) {
        try {
            stage(picked / c.name);
            ADD_FAILURE() << c.name << " was staged";
        } catch (const FileError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
        EXPECT_EQ(stagedCount(), 0u) << c.name;
    }
}

TEST_F(ContextFilesTest, StagedCopyIsPrivateWholeAndDescribedByTheDraft) {
    clock->setWallClock(Date(800'000'000));
    const auto path = write("Referral Letter.PDF", "letter bytes");
    const auto draft = stage(path);
    EXPECT_EQ(draft.originalFilename, "Referral Letter.PDF");
    EXPECT_EQ(draft.kind, ClientAdditionalContextFileKind::pdf);
    EXPECT_EQ(draft.extractedText, "text of letter bytes");
    EXPECT_EQ(draft.contentHash, platform::crypto::sha256Hex(std::string_view("letter bytes")));
    EXPECT_EQ(draft.contentHash.size(), 64u);
    EXPECT_EQ(draft.fileSizeBytes, 12);
    EXPECT_EQ(draft.createdAt, Date(800'000'000));
    ASSERT_TRUE(draft.stagingFilePath);
    const fs::path staged(*draft.stagingFilePath);
    EXPECT_EQ(staged.parent_path(), files->stagingFolder());
    EXPECT_EQ(staged.filename(), draft.id.lowercaseString() + ".pdf");
    EXPECT_EQ(read(staged), "letter bytes");
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read(path), "letter bytes") << "the chosen file is left alone";

    // The largest size allowed is accepted.
    {
        std::ofstream limit(picked / "limit.xlsx", std::ios::binary);
    }
    fs::resize_file(picked / "limit.xlsx", 26'214'400);
    EXPECT_EQ(stage(picked / "limit.xlsx").fileSizeBytes, 26'214'400);
}

TEST_F(ContextFilesTest, CancellationDuringExtractionLeavesNoStagedCopy) {
    platform::async::CancellationSource source;
    extractor->during = [&] { source.cancel(); };
    const auto path = write("notes.pdf", "notes");
    EXPECT_THROW(files->stageFile(path.string(), source.token()), platform::async::CancellationError);
    EXPECT_EQ(stagedCount(), 0u);
}

TEST_F(ContextFilesTest, StagingIntoAFolderThatIsALinkElsewhereWritesNothingThere) {
    const auto elsewhere = base / "Elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(files->root());
    fs::create_directory_symlink(elsewhere, files->stagingFolder());
    EXPECT_ANY_THROW(stage(write("notes.pdf", "notes")));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ContextFilesTest, StoredCopiesStayInTheClientsFolderAndAreNeverOverwritten) {
    const UUID client = UUID::random();
    const auto draft = stage(write("plan.docx", "plan"));
    files->storeFile(draft, client);
    const auto stored = files->clientFolder(client) / (draft.id.lowercaseString() + ".docx");
    EXPECT_EQ(read(stored), "plan");
    EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(*draft.stagingFilePath)) << "the staged copy is left in place";

    try {
        files->storeFile(draft, client);
        ADD_FAILURE() << "an existing stored file was overwritten";
    } catch (const platform::foundation::PlatformError& error) {
        EXPECT_EQ(error.code(), EEXIST);
    }

    // A draft naming a file outside the staging folder is refused.
    auto outside = draft;
    outside.id = UUID::random();
    outside.stagingFilePath = write("secret.pdf", "secret").string();
    EXPECT_THROW(files->storeFile(outside, client), FileError);
    auto traversal = draft;
    traversal.id = UUID::random();
    traversal.stagingFilePath = (files->stagingFolder() / ".." / ".." / "Picked" / "secret.pdf").string();
    EXPECT_THROW(files->storeFile(traversal, client), FileError);
    EXPECT_FALSE(fs::exists(files->clientFolder(client) / (outside.id.lowercaseString() + ".pdf")));
    EXPECT_FALSE(fs::exists(files->clientFolder(client) / (traversal.id.lowercaseString() + ".pdf")));

    // A persisted draft has no staged copy to store.
    auto persisted = draft;
    persisted.stagingFilePath.reset();
    EXPECT_THROW(files->storeFile(persisted, client), FileError);
}

TEST_F(ContextFilesTest, RemovalsTouchOnlyTheStoresOwnFiles) {
    const UUID client = UUID::random();
    const auto secret = write("secret.pdf", "secret");

    // A staged path outside the staging folder is never removed.
    ClientAdditionalContextFileDraft foreign;
    foreign.stagingFilePath = secret.string();
    EXPECT_ANY_THROW(files->discardStagedFile(foreign));
    EXPECT_TRUE(fs::exists(secret));
    const auto staged = stage(write("a.pdf", "a"));
    files->discardStagedFile(staged);
    EXPECT_FALSE(fs::exists(*staged.stagingFilePath));
    EXPECT_NO_THROW(files->discardStagedFile(staged)) << "a copy already gone is fine";

    // deleteFile removes the named file and then the empty folder; only the
    // kinds' extensions name a file.
    const auto first = stage(write("b.pdf", "b"));
    const auto second = stage(write("c.xlsx", "c"));
    files->storeFile(first, client);
    files->storeFile(second, client);
    EXPECT_ANY_THROW(files->deleteFile(first.id, "pdf/../../x", client));
    files->deleteFile(first.id, "pdf", client);
    EXPECT_TRUE(fs::exists(files->clientFolder(client)));
    files->deleteFile(second.id, "xlsx", client);
    EXPECT_FALSE(fs::exists(files->clientFolder(client)));
    EXPECT_NO_THROW(files->deleteFile(second.id, "xlsx", client));

    // Removing a client's folder removes a link in it, never what it points to.
    const auto third = stage(write("d.pdf", "d"));
    files->storeFile(third, client);
    fs::create_symlink(picked, files->clientFolder(client) / "link");
    files->removeClientFolder(client);
    EXPECT_FALSE(fs::exists(files->clientFolder(client)));
    EXPECT_TRUE(fs::exists(secret));

    fs::create_symlink(picked, files->stagingFolder() / "link");
    files->purgeStaging();
    EXPECT_FALSE(fs::exists(files->stagingFolder()));
    EXPECT_TRUE(fs::exists(secret));
}

}  // namespace
}  // namespace velnor::test
