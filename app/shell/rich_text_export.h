#pragma once

// Styled text (a QTextDocument) into files and the clipboard: a safe export
// file name, document bytes (RTF by our own writer, HTML, OpenDocument), a
// paginated US Letter PDF, the heading block of exported session documents,
// and copying styled text or a text view's selection. Needs a
// QGuiApplication (fonts).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QClipboard;
class QTextDocument;
class QTextEdit;
class QPrinter;

namespace velnor {

struct RichTextExportHeader {
    std::string title;
    std::string clientName;
    std::string sessionDate;  // already formatted
};

enum class RichTextPDFExportError { renderingFailed };

// Thrown by renderAttributedStringPDF; no message of its own.
struct RichTextPDFExportException {
    RichTextPDFExportError error = RichTextPDFExportError::renderingFailed;
};

enum class RichTextDocumentType {
    rtf,
    html,
    openDocument,
    // The ".doc" export: Word reads RTF under that extension; Linux has no
    // writer of Word's binary format.
    wordDocument,
};

struct RichTextPageGeometry {
    static constexpr double kPageWidth = 612;   // US Letter, points
    static constexpr double kPageHeight = 792;
    static constexpr double kInset = 54;
    static constexpr double kFrameWidth = kPageWidth - 2 * kInset;    // 504
    static constexpr double kFrameHeight = kPageHeight - 2 * kInset;  // 684
};

std::string sanitizedExportFileName(const std::string& title, const std::string& fallback);

// None for empty text or a failed conversion.
std::optional<std::vector<uint8_t>> richTextDocumentData(const QTextDocument& text, RichTextDocumentType type);

// The RTF of the document: paragraphs, alignment, bold, italic, underline,
// strike-through, font sizes and colours; characters beyond ASCII as \u.
std::string writeRTF(const QTextDocument& text);

// Pages of 612 by 792 points with the text in a 504 by 684 frame; throws
// RichTextPDFExportException for empty text or text that cannot be laid out.
std::vector<uint8_t> renderAttributedStringPDF(const QTextDocument& text);
// How many pages a PDF of the text has (the same layout).
int richTextPageCount(const QTextDocument& text);

// Title (22 pt bold, 8 pt after), "Client: …" and "Session date: …" (11 pt).
void appendExportHeader(const RichTextExportHeader& header, QTextDocument& text);

// Plain text, RTF and HTML; false for empty text (the clipboard untouched).
bool copyRichText(const QTextDocument& text, QClipboard& clipboard);
// The selection of a text view; false when there is none.
bool copySelectedRichText(const QTextEdit& view, QClipboard& clipboard);

}  // namespace velnor
