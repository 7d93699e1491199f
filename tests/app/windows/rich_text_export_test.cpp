#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include "app/shell/rich_text_export.h"

namespace velnor {
namespace {

int pdfPages(const std::vector<uint8_t>& pdf) {
    const QByteArray bytes(reinterpret_cast<const char*>(pdf.data()), static_cast<qsizetype>(pdf.size()));
    return static_cast<int>(QString::fromLatin1(bytes).count(QRegularExpression(QStringLiteral("/Type\\s*/Page(?!s)"))));
}

QTextDocument* documentOf(const QString& text) {
    auto* doc = new QTextDocument;
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(12);
    doc->setDefaultFont(font);
    doc->setPlainText(text);
    return doc;
}

TEST(RichTextExport, FileNamesAreTrimmedAndLoseTheTenCharacters) {
    struct Case {
        const char* title;
        const char* fallback;
        const char* expected;
    };
    for (const Case& c : {Case{"   ", "Session Note", "Session Note"}, Case{"Intake/Review: Ames", "x", "Intake-Review- Ames"},
                          Case{" a\\b?c%d*e|f\"g<h>i:j ", "x", "a-b-c-d-e-f-g-h-i-j"}, Case{"a//b", "x", "a--b"},
                          Case{"\n", "Note: draft", "Note- draft"}}) {
        EXPECT_EQ(sanitizedExportFileName(c.title, c.fallback), c.expected) << c.title;
    }
}

TEST(RichTextExport, EmptyTextGivesNothing) {
    QTextDocument empty;
    EXPECT_FALSE(richTextDocumentData(empty, RichTextDocumentType::rtf));
    EXPECT_THROW(renderAttributedStringPDF(empty), RichTextPDFExportException);
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(QStringLiteral("before"));
    EXPECT_FALSE(copyRichText(empty, *clipboard));
    EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
}

TEST(RichTextExport, OneFrameOfTextIsOnePageAndOneMoreCharacterTwo) {
    // Grow line by line until the layout needs a second page, then find the
    // last character count that still fits one.
    QString text = QStringLiteral("line 0");
    for (int line = 1;; ++line) {
        const QString longer = text + QStringLiteral("\nline %1").arg(line);
        std::unique_ptr<QTextDocument> doc(documentOf(longer));
        if (richTextPageCount(*doc) > 1) break;
        text = longer;
        ASSERT_LT(line, 200);
    }
    std::unique_ptr<QTextDocument> fits(documentOf(text));
    // One more character: a line break, which starts a line that no longer fits.
    std::unique_ptr<QTextDocument> over(documentOf(text + QStringLiteral("\n")));
    ASSERT_EQ(richTextPageCount(*fits), 1);
    ASSERT_EQ(richTextPageCount(*over), 2);
    EXPECT_EQ(pdfPages(renderAttributedStringPDF(*fits)), 1);
    EXPECT_EQ(pdfPages(renderAttributedStringPDF(*over)), 2);
    const auto pdf = renderAttributedStringPDF(*over);
    const QByteArray head(reinterpret_cast<const char*>(pdf.data()), 8);
    EXPECT_TRUE(head.startsWith("%PDF-"));
    const QString pdfText = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(pdf.data()), static_cast<qsizetype>(pdf.size())));
    const auto box = QRegularExpression(QStringLiteral("/MediaBox\\s*\\[\\s*0\\s+0\\s+([0-9.]+)\\s+([0-9.]+)")).match(pdfText);
    ASSERT_TRUE(box.hasMatch());
    EXPECT_NEAR(box.captured(1).toDouble(), 612, 0.5) << "US Letter";
    EXPECT_NEAR(box.captured(2).toDouble(), 792, 0.5);
}

TEST(RichTextExport, OurRTFCarriesStylesAndEscapes) {
    QTextDocument doc;
    QTextCursor cursor(&doc);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    cursor.insertText(QStringLiteral("Plan {a} \\ b"), bold);
    cursor.insertBlock();
    QTextCharFormat italic;
    italic.setFontItalic(true);
    italic.setForeground(QColor(200, 0, 0));
    cursor.insertText(QStringLiteral("Café — ok"), italic);
    const auto data = richTextDocumentData(doc, RichTextDocumentType::rtf);
    ASSERT_TRUE(data);
    const std::string rtf(data->begin(), data->end());
    EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u);
    EXPECT_NE(rtf.find("\\b "), std::string::npos);
    EXPECT_NE(rtf.find("Plan \\{a\\} \\\\ b"), std::string::npos);
    EXPECT_NE(rtf.find("\\i"), std::string::npos);
    EXPECT_NE(rtf.find("Caf\\u233?"), std::string::npos);
    EXPECT_NE(rtf.find("\\u8212?"), std::string::npos);
    EXPECT_NE(rtf.find("\\red200\\green0\\blue0"), std::string::npos);
    EXPECT_EQ(std::count(rtf.begin(), rtf.end(), '{'), std::count(rtf.begin(), rtf.end(), '}')) << rtf;
    // The ".doc" export is the same RTF.
    EXPECT_EQ(richTextDocumentData(doc, RichTextDocumentType::wordDocument), data);
    EXPECT_TRUE(richTextDocumentData(doc, RichTextDocumentType::html));
    EXPECT_TRUE(richTextDocumentData(doc, RichTextDocumentType::openDocument));
}

TEST(RichTextExport, TheHeaderAndTheClipboard) {
    QTextDocument doc;
    appendExportHeader({"  Process Note \n", "Ames", "3 March 2026"}, doc);
    const QString plain = doc.toPlainText();
    EXPECT_TRUE(plain.startsWith(QStringLiteral("Process Note\n")));
    EXPECT_TRUE(plain.contains(QStringLiteral("Client: Ames")));
    EXPECT_TRUE(plain.contains(QStringLiteral("Session date: 3 March 2026")));
    EXPECT_EQ(doc.begin().begin().fragment().charFormat().font().pointSizeF(), 22);

    QClipboard* clipboard = QApplication::clipboard();
    ASSERT_TRUE(copyRichText(doc, *clipboard));
    const QMimeData* mime = clipboard->mimeData();
    ASSERT_NE(mime, nullptr);
    EXPECT_TRUE(mime->hasText());
    EXPECT_TRUE(mime->hasFormat(QStringLiteral("text/rtf")));
    EXPECT_TRUE(mime->hasHtml());

    QTextEdit view;
    view.setPlainText(QStringLiteral("hello world"));
    clipboard->setText(QStringLiteral("kept"));
    EXPECT_FALSE(copySelectedRichText(view, *clipboard));
    EXPECT_EQ(clipboard->text(), QStringLiteral("kept"));
    QTextCursor selection = view.textCursor();
    selection.setPosition(6);
    selection.setPosition(11, QTextCursor::KeepAnchor);
    view.setTextCursor(selection);
    EXPECT_TRUE(copySelectedRichText(view, *clipboard));
    EXPECT_EQ(clipboard->text(), QStringLiteral("world"));
}

}  // namespace
}  // namespace velnor
