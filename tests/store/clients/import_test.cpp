// The client editor's import of additional-context documents: one file at a
// time through the real staging code on real folders, with the documents'
// text read by a stand-in reader.

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/crypto/sha256.h"
#include "store/clients/client_editor_area.h"
#include "store/clients/client_editor_area_p.h"
#include "store/clients/context_files.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

// The text of a document is its bytes; "BAD" is not a document. A file
// whose bytes start with "HOLD" waits until released, so the test can act
// while it is being staged.
class HeldTextReader : public AdditionalContextTextExtractor {
public:
    std::string extractText(ClientAdditionalContextFileKind, const std::string& bytes,
                            const platform::async::CancellationToken&) override {
        if (bytes == "BAD") throw ClientAdditionalContextFileError(ClientAdditionalContextFileError::Kind::invalidDocument);
        if (bytes.rfind("HOLD", 0) == 0) {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; }))
                throw std::runtime_error("a held file was never released");
        }
        return bytes;
    }
    int held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

class ImportTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        staging = std::make_shared<LocalClientAdditionalContextFileStore>(root / "AdditionalContextFiles", reader, clock);
        contextFiles->stager = [staging = staging](const std::string& path, const platform::async::CancellationToken& t) {
            return staging->stageFile(path, t);
        };
        picked = root / "Picked";
        fs::create_directories(picked);
        client = addClient("Ada");
        editor().loadClientEditor(client);
        ASSERT_TRUE(store->isPresentingClientEditorPopover());
    }
    void TearDown() override {
        reader->release();
        settleUntil([&] { return editor().state().clientAdditionalContextFileImportTasks.empty(); });
        settle();
    }
    ClientEditorArea& editor() { return store->clientEditor(); }
    std::string pick(const std::string& name, const std::string& bytes) {
        std::ofstream(picked / name, std::ios::binary) << bytes;
        return (picked / name).string();
    }
    std::vector<std::string> draftNames() const {
        std::vector<std::string> names;
        for (const auto& d : store->clientEditorAdditionalContextFiles()) names.push_back(d.originalFilename);
        return names;
    }
    size_t stagedCopies() const {
        const auto folder = staging->stagingFolder();
        if (!fs::exists(folder)) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
    }
    void import(std::vector<std::string> paths) { run(editor().importClientAdditionalContextFiles(std::move(paths))); }

    std::shared_ptr<HeldTextReader> reader = std::make_shared<HeldTextReader>();
    std::shared_ptr<LocalClientAdditionalContextFileStore> staging;
    fs::path picked;
    UUID client;
};

TEST_F(ImportTest, NothingChosenOrAnImportRunningChangesNothing) {
    import({});
    EXPECT_FALSE(store->isImportingClientAdditionalContextFiles());
    store->setIsImportingClientAdditionalContextFiles(true);
    import({pick("a.pdf", "alpha")});
    EXPECT_TRUE(store->isImportingClientAdditionalContextFiles());
    EXPECT_TRUE(draftNames().empty());
    EXPECT_EQ(stagedCopies(), 0u);
}

TEST_F(ImportTest, OnlyAnEditedClientOutsideAccountClosureImports) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"new-client sheet", [&] { editor().beginNewClientForSession(std::nullopt); }},
        {"editor closed", [&] { editor().resetClientEditorState(); }},
        {"account closure", [&] { store->setAccountClosureBlocksPersistence(true); }},
    };
    for (const auto& c : cases) {
        editor().loadClientEditor(client);
        c.arrange();
        import({pick("a.pdf", "alpha")});
        EXPECT_FALSE(store->isImportingClientAdditionalContextFiles()) << c.name;
        EXPECT_TRUE(draftNames().empty()) << c.name;
        EXPECT_EQ(stagedCopies(), 0u) << c.name;
        store->setAccountClosureBlocksPersistence(false);
    }
}

TEST_F(ImportTest, AcceptsFilesInPickerOrderAndReportsEveryRefusalInOneAlert) {
    import({pick("one.pdf", "alpha"), pick("notes.txt", "plain"), pick("two.docx", "beta"), pick("bad.xlsx", "BAD")});
    EXPECT_EQ(draftNames(), (std::vector<std::string>{"one.pdf", "two.docx"}));
    EXPECT_EQ(store->clientEditorAdditionalContextFiles()[0].extractedText, "alpha");
    EXPECT_EQ(stagedCopies(), 2u);
    EXPECT_EQ(store->transientErrorMessage(),
              "notes.txt: Choose a PDF, DOCX, or XLSX file.\n"
              "bad.xlsx: The file does not appear to be a valid, supported document.");
    EXPECT_FALSE(store->isImportingClientAdditionalContextFiles());
    EXPECT_FALSE(editor().state().clientAdditionalContextFileImportToken);
    EXPECT_TRUE(editor().state().clientAdditionalContextFileImportTasks.empty());
    EXPECT_TRUE(editor().clientEditorHasUnsavedChanges());
}

TEST_F(ImportTest, TheSameContentTwiceIsADuplicateEvenUnderAnotherName) {
    // A document already stored for the client.
    ClientAdditionalContextFileRecord stored;
    stored.id = UUID::random();
    stored.clientID = client;
    stored.originalFilename = "stored.pdf";
    stored.fileTypeRaw = "pdf";
    stored.extractedText = "gamma";
    stored.contentHash = platform::crypto::sha256Hex(std::string_view("gamma"));
    stored.createdAt = clock->now();
    stored.updatedAt = clock->now();
    store->context().insert(stored);
    store->savePersistentChanges(true);
    editor().loadClientEditor(client);

    import({pick("a.pdf", "alpha"), pick("copy of a.pdf", "alpha"), pick("renamed.docx", "gamma")});
    EXPECT_EQ(draftNames(), (std::vector<std::string>{"stored.pdf", "a.pdf"}));
    EXPECT_EQ(stagedCopies(), 1u) << "the duplicates' staged copies are removed";
    EXPECT_EQ(store->transientErrorMessage(),
              "copy of a.pdf: This file has already been added.\n"
              "renamed.docx: This file has already been added.");
}

TEST_F(ImportTest, AFileThatWouldMakeTheContextTooLargeIsRefusedAndLaterOnesStillTried) {
    store->setClientEditorAdditionalContext(std::string(120'000, 'y'));
    import({pick("first.pdf", "small one"), pick("second.pdf", std::string(80'000, 'x')), pick("third.pdf", "small two")});
    EXPECT_EQ(draftNames(), (std::vector<std::string>{"first.pdf", "third.pdf"}));
    EXPECT_EQ(stagedCopies(), 2u);
    EXPECT_EQ(store->transientErrorMessage(),
              "second.pdf: The selected files would make Additional Context too large to summarize safely.");
    EXPECT_LE(editor().clientEditorAdditionalContextLength(), ClientEditorArea::kMaxAdditionalContextLength);
}

TEST_F(ImportTest, ClosingTheEditorWhileAFileIsStagedLeavesNothingBehindAndSaysNothing) {
    auto task = editor().importClientAdditionalContextFiles(
        {pick("first.pdf", "alpha"), pick("second.pdf", "HOLD beta"), pick("third.pdf", "gamma")});
    ASSERT_TRUE(settleUntil([&] { return reader->held() == 1; }));
    EXPECT_EQ(draftNames(), (std::vector<std::string>{"first.pdf"}));
    editor().resetClientEditorState();
    EXPECT_FALSE(store->isImportingClientAdditionalContextFiles());
    reader->release();
    run(std::move(task));
    EXPECT_TRUE(draftNames().empty());
    EXPECT_EQ(stagedCopies(), 0u) << "neither the accepted draft's nor the cancelled file's copy stays";
    EXPECT_FALSE(store->transientErrorMessage());
    EXPECT_FALSE(store->isImportingClientAdditionalContextFiles());
    EXPECT_TRUE(editor().state().clientAdditionalContextFileImportTasks.empty());
}

TEST_F(ImportTest, HidingOnlyThePopoverDiscardsEveryFileThatFinishesAfterwardsQuietly) {
    auto task = editor().importClientAdditionalContextFiles(
        {pick("first.pdf", "alpha"), pick("second.pdf", "HOLD beta"), pick("third.pdf", "gamma")});
    ASSERT_TRUE(settleUntil([&] { return reader->held() == 1; }));
    store->setIsPresentingClientEditorPopover(false);
    reader->release();
    run(std::move(task));
    EXPECT_EQ(draftNames(), (std::vector<std::string>{"first.pdf"}));
    EXPECT_EQ(stagedCopies(), 1u) << "only the accepted draft keeps its copy";
    EXPECT_FALSE(store->transientErrorMessage());
    EXPECT_FALSE(store->isImportingClientAdditionalContextFiles());
}

TEST_F(ImportTest, AccountClosureDuringAnImportStagesNoMoreAndShowsNoAlert) {
    auto task = editor().importClientAdditionalContextFiles(
        {pick("bad.pdf", "BAD"), pick("held.pdf", "HOLD alpha"), pick("third.pdf", "gamma")});
    ASSERT_TRUE(settleUntil([&] { return reader->held() == 1; }));
    store->setAccountClosureBlocksPersistence(true);
    reader->release();
    run(std::move(task));
    EXPECT_TRUE(draftNames().empty());
    EXPECT_EQ(stagedCopies(), 0u);
    EXPECT_FALSE(store->transientErrorMessage()) << "the earlier failure is not shown either";
    EXPECT_FALSE(store->isImportingClientAdditionalContextFiles());
}

TEST_F(ImportTest, WithoutAFileStoreEachFileSaysItIsNotAvailable) {
    contextFiles->stager = nullptr;
    import({pick("a.pdf", "alpha")});
    EXPECT_TRUE(draftNames().empty());
    EXPECT_EQ(store->transientErrorMessage(),
              "a.pdf: This part of Velnor (additional-context file store) is not available in this version.");
}

}  // namespace
}  // namespace velnor::test

namespace velnor::test {
namespace {

// Answers with the paths given, noting whether the store showed the panel.
class ScriptedPicker : public AdditionalContextFilePicker {
public:
    SessionStore* store = nullptr;
    std::vector<std::string> paths;
    std::function<void()> whileOpen;
    bool sawPanelFlag = false;
    QCoro::Task<std::vector<std::string>> chooseAdditionalContextFileURLs() override {
        sawPanelFlag = store->isPresentingClientAdditionalContextFilePicker();
        if (whileOpen) whileOpen();
        co_return paths;
    }
};

class ChooseFilesTest : public ImportTest {
protected:
    void SetUp() override {
        filePicker = picker;
        ImportTest::SetUp();
        picker->store = store.get();
    }
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
};

TEST_F(ChooseFilesTest, ChosenFilesAreImportedForTheClientStillInTheEditor) {
    picker->paths = {pick("a.pdf", "alpha"), pick("b.docx", "beta")};
    run(editor().chooseClientAdditionalContextFiles());
    EXPECT_TRUE(picker->sawPanelFlag);
    EXPECT_FALSE(store->isPresentingClientAdditionalContextFilePicker());
    EXPECT_EQ(draftNames(), (std::vector<std::string>{"a.pdf", "b.docx"}));
}

TEST_F(ChooseFilesTest, AChoiceForAClientNoLongerInTheEditorIsDropped) {
    const UUID other = addClient("Grace");
    picker->paths = {pick("a.pdf", "alpha")};
    picker->whileOpen = [&] { editor().loadClientEditor(other); };
    run(editor().chooseClientAdditionalContextFiles());
    EXPECT_TRUE(draftNames().empty());
    EXPECT_EQ(stagedCopies(), 0u);
    EXPECT_FALSE(store->isPresentingClientAdditionalContextFilePicker());
}

TEST_F(ChooseFilesTest, NoPickerWhileImportingOrOutsideTheEditor) {
    store->setIsImportingClientAdditionalContextFiles(true);
    run(editor().chooseClientAdditionalContextFiles());
    EXPECT_FALSE(picker->sawPanelFlag);
    store->setIsImportingClientAdditionalContextFiles(false);
    editor().resetClientEditorState();
    run(editor().chooseClientAdditionalContextFiles());
    EXPECT_FALSE(picker->sawPanelFlag);
}

TEST_F(ImportTest, WithoutAPickerChoosingSaysItIsNotAvailable) {
    run(editor().chooseClientAdditionalContextFiles());
    EXPECT_EQ(store->transientErrorMessage(),
              "This part of Velnor (additional-context file picker) is not available in this version.");
    EXPECT_FALSE(store->isPresentingClientAdditionalContextFilePicker());
}

}  // namespace
}  // namespace velnor::test
