// Reading session blobs: missing, decoded, or failed with the data preserved.

#include <gtest/gtest.h>

#include "model/documents/ask_conversation.h"
#include "model/documents/blob_codec.h"
#include "model/documents/generated_notes_metadata.h"
#include "model/documents/generated_session_document.h"
#include "tests/model/golden.h"

using namespace velnor;
using velnor::test::bytes;
using velnor::test::uuid;
namespace codec = velnor::SessionBlobCodec;

namespace {
const UUID kSession = uuid("6f9619ff-8b86-d011-b42d-00c04fc964ff");
}

TEST(SessionBlobCodec, KindsAndReportKeys) {
    struct Case { codec::BlobKind kind; const char* raw; };
    const Case cases[] = {
        {codec::BlobKind::generatedDocuments, "generated documents"},
        {codec::BlobKind::askVelnorConversation, "Ask Velnor conversation"},
        {codec::BlobKind::generatedNotesMetadata, "generated notes metadata"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codec::rawValue(c.kind), c.raw);
        EXPECT_EQ(codec::blobKindFromRawValue(c.raw), c.kind);
    }
    EXPECT_EQ(codec::blobKindFromRawValue("Generated documents"), std::nullopt);
    EXPECT_EQ(codec::reportKey(codec::BlobKind::generatedDocuments, kSession),
              "generated documents:6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST(SessionBlobCodec, OutcomesOfReadingNotesMetadata) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        enum { missing, decoded, failed } outcome;
    };
    const Case cases[] = {
        {"no data", std::nullopt, Case::missing},
        {"zero bytes", std::string(), Case::failed},
        {"JSON null", std::string("null"), Case::failed},
        {"malformed", std::string("{\"warnings\":["), Case::failed},
        {"invalid UTF-8", std::string("{\"sourceLimitations\":[\"\xff\"],\"warnings\":[]}"), Case::failed},
        {"without warnings", std::string(R"({"sourceLimitations":[]})"), Case::failed},
        {"extra key", std::string(R"({"sourceLimitations":[],"warnings":[],"later":1})"), Case::decoded},
    };
    for (const auto& c : cases) {
        std::optional<codec::Data> data;
        if (c.stored) data = bytes(*c.stored);
        const auto r = codec::decode<GeneratedNotesMetadata>(data, codec::BlobKind::generatedNotesMetadata, kSession);
        EXPECT_EQ(r.isMissing(), c.outcome == Case::missing) << c.name;
        EXPECT_EQ(r.isDecoded(), c.outcome == Case::decoded) << c.name;
        EXPECT_EQ(r.isFailed(), c.outcome == Case::failed) << c.name;
        if (c.outcome == Case::failed) {
            EXPECT_EQ(*r.failure(), (codec::DecodeFailure{codec::BlobKind::generatedNotesMetadata, kSession,
                                                          "Velnor could not read stored generated notes metadata for "
                                                          "this session. The original data has been preserved."}))
                << c.name;
            EXPECT_EQ(r.valueOrEmpty(), GeneratedNotesMetadata{}) << c.name;
        }
    }
}

TEST(SessionBlobCodec, DocumentArrayWithOneUnknownStatusFailsWhole) {
    const std::string stored =
        R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","kind":"GP Letter","title":"a","text":"b","createdAt":1,"updatedAt":1},)"
        R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","kind":"GP Letter","title":"a","text":"b","generationStatus":"draft","createdAt":1,"updatedAt":1}])";
    const auto r = codec::decode<std::vector<GeneratedSessionDocument>>(bytes(stored), codec::BlobKind::generatedDocuments,
                                                                        kSession);
    ASSERT_TRUE(r.isFailed());
    EXPECT_TRUE(r.valueOrEmpty().empty());
    EXPECT_EQ(r.failure()->reportKey(), "generated documents:6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST(SessionBlobCodec, WriterRefusesToReplaceAnUnreadableBlob) {
    const std::optional<codec::Data> stored = bytes(R"([{"id":"x","role":"system"}])");
    const auto before = stored;
    const std::vector<AskVelnorConversationMessage> fresh{
        {kSession, AskVelnorConversationRole::user, "hello", platform::foundation::Date(1)}};
    try {
        (void)codec::replacing(stored, codec::BlobKind::askVelnorConversation, kSession, fresh);
        FAIL() << "an unreadable conversation was replaced";
    } catch (const codec::OverwriteError& e) {
        EXPECT_EQ(e.kind(), codec::OverwriteError::Kind::corruptBlobPreserved);
        EXPECT_EQ(e.failure().kind, codec::BlobKind::askVelnorConversation);
        EXPECT_EQ(e.message(), e.failure().message);
        EXPECT_STREQ(e.what(), e.failure().message.c_str());
    }
    EXPECT_EQ(stored, before);

    // Missing and readable blobs may be replaced.
    const auto written = codec::replacing(std::nullopt, codec::BlobKind::askVelnorConversation, kSession, fresh);
    const auto again = codec::replacing(written, codec::BlobKind::askVelnorConversation, kSession, fresh);
    EXPECT_EQ(written, again);
    const auto read = codec::decode<std::vector<AskVelnorConversationMessage>>(
        written, codec::BlobKind::askVelnorConversation, kSession);
    ASSERT_TRUE(read.isDecoded());
    EXPECT_EQ(*read.value(), fresh);
}

TEST(SessionBlobCodec, ConversationSaveFailureNamesTheConversation) {
    const auto f = codec::conversationSaveFailure(kSession);
    EXPECT_EQ(f.kind, codec::BlobKind::askVelnorConversation);
    EXPECT_EQ(f.sessionID, kSession);
    EXPECT_EQ(f.message,
              "Velnor could not save this Ask Velnor conversation because the existing stored conversation could not "
              "be read. The original data has been preserved.");
}
